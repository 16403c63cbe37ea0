// The attached project folder and the five tools that act on it.
//
// Every path a tool touches is a tool path relative to the project root,
// turned into a canonical absolute path by Workspace::resolve, which refuses
// anything outside the root or inside a ".git" folder. The file tools then
// reach the resolved file without following any symbolic link on the way
// (each folder is opened beneath the root with O_NOFOLLOW and the rest is
// done with *at() calls on that descriptor), so a link swapped in between
// resolving and using a path fails the call instead of redirecting it.
// Each file-system call runs on a blocking worker and is waited for
// cancellably: a file system that stops answering holds the worker, never
// a cancelled run.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace tovra::tools {

class ToolRegistry;

// The byte bound of files read or written by the tools (512 KiB).
inline constexpr std::size_t kMaxFileBytes = 524'288;

// `text` whole when it holds at most `max_bytes` bytes; otherwise its first
// bytes up to a UTF-8 character boundary at or below `max_bytes`, followed
// by "\n[output truncated]". The result may be up to 19 bytes longer than
// `max_bytes`.
std::string bounded(std::string_view text, std::size_t max_bytes);

// Removes every temporary file that a create_file or edit_file call of this
// process still has, and from then on lets no call make one. A call
// abandoned mid-write or mid-flush leaves its file to a blocking worker,
// which a slow or stuck disk may hold past the end of the process: call
// this once, as the process ends, after the run has been dropped. Waits at
// most `bound` in all (for files being made at this moment, then for the
// removal on a blocking worker), so a disk that does not answer leaves its
// file behind instead of holding the end. Thread-safe; ignores
// cancellation; never throws.
void remove_temporary_files(std::chrono::milliseconds bound) noexcept;

// The attached project folder. Immutable after open(), so one instance is
// shared (std::shared_ptr<const Workspace>) by every tool of a run and is
// safe to use from several threads; each call works on the current state of
// the file system.
class Workspace {
 public:
  // Opens the folder at `project_path` (absolute): its canonical path
  // becomes the root. Waits cancellably (rt::Cancelled). Throws
  // tovra::Error "Project path must be absolute.", "The project folder is
  // unavailable." (the OS error as cause) or "Choose an existing project
  // directory.".
  static std::shared_ptr<const Workspace> open(std::string_view project_path);

  // The canonical absolute path of the project folder.
  const std::string& root() const noexcept { return root_; }

  // The canonical absolute path of the tool path `path` (relative; "." and
  // "" stand for the root). With `new_file` the last component need not
  // exist and is not followed, and the result is strictly below the root:
  // only create_file passes true. Waits cancellably. Throws tovra::Error:
  // "Use a relative project path without '..' or '.git'. ..." before the
  // file system is touched, the OS error of canonicalisation, or "The path
  // points outside the project or into .git.".
  std::string resolve(std::string_view path, bool new_file) const;

  // The UTF-8 text of the regular file at the resolved path `path` (at most
  // 512 KiB). Reaches the file from the root without following links,
  // through folders that need only be searchable. Waits cancellably.
  // Throws tovra::Error: the OS error, "Choose a regular file.", "File
  // exceeds the 512 KiB limit; use a targeted command." or "This file is
  // not UTF-8 text." (the decoding error as cause).
  std::string read(const std::string& path) const;

  // The project guidance in AGENTS.md at the root, cut to 32,768 bytes by
  // bounded(); nothing when there is no such file. Waits cancellably.
  // Throws the errors of resolve() and read() when the file exists but
  // cannot be used.
  std::optional<std::string> instructions() const;

  // Runs the tool `name` with its JSON `arguments` and returns its result
  // object. run_command waits (cancellably: rt::Cancelled ends it and kills
  // the command); the file tools wait cancellably for each file-system call
  // (rt::Cancelled leaves a stuck call to its worker). Throws
  // tovra::Error with the message the model is to see: "Unknown tool: x",
  // the argument record's reader message, or the tool's own failure.
  json::Value execute(std::string_view name, json::Value arguments) const;

  // The tool registry of a run: one WorkspaceTool per definition, in
  // definition order, each holding its own share of `workspace`.
  static ToolRegistry register_tools(std::shared_ptr<const Workspace> workspace);

 private:
  explicit Workspace(std::string root) : root_(std::move(root)) {}

  json::Value list_files(const json::Value& arguments) const;
  json::Value read_file(const json::Value& arguments) const;
  json::Value create_file(const json::Value& arguments) const;
  json::Value edit_file(const json::Value& arguments) const;
  json::Value run_command(const json::Value& arguments) const;

  std::string root_;
};

}  // namespace tovra::tools
