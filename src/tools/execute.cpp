// Dispatch by tool name, the argument records, and the four file tools.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <utility>

#include "rt/fd.h"
#include "rt/offload.h"
#include "support/error.h"
#include "support/paths.h"
#include "support/text.h"
#include "tools/beneath.h"
#include "tools/workspace.h"

namespace tovra::tools {

namespace {

using json::Need;

constexpr std::size_t kListPage = 200;
constexpr std::size_t kMaxListEntries = 20'000;
constexpr std::size_t kMaxShownBytes = 32'768;
constexpr std::size_t kMaxEchoBytes = 4'096;

json::RecordReader args_reader() { return json::RecordReader("Args", json::Unknown::Reject); }

// The temporary files of this process not yet removed or renamed, with
// the count of those being made right now. A call abandoned mid-write or
// mid-flush leaves its file to a blocking worker that the disk may hold
// past the process's end; the end removes what is listed here instead.
class LiveTempFiles {
 public:
  static LiveTempFiles& get() {
    // Never destroyed: workers may still use it while the process ends.
    static auto* files = new LiveTempFiles;
    return *files;
  }

  // A file is about to be made. Throws tovra::Error once the process is
  // ending, so that no job makes one after its end has looked.
  void begin_making() {
    std::lock_guard lock(mu_);
    if (ending_) throw Error(os_error_text(ECANCELED));
    ++making_;
  }
  // The making begun by begin_making() is over: the file `name` in `dir`
  // exists (its key is returned), or it was not made (`name` null, key 0).
  std::uint64_t end_making(const detail::SharedFd& dir, const std::string* name) {
    std::uint64_t key = 0;
    {
      std::lock_guard lock(mu_);
      --making_;
      if (name != nullptr) {
        key = next_key_++;
        files_.emplace(key, Entry{dir, *name});
      }
    }
    cv_.notify_all();
    return key;
  }
  // The file `key` is gone, or has its final name.
  void forget(std::uint64_t key) noexcept {
    std::lock_guard lock(mu_);
    files_.erase(key);
  }

  void remove_all(std::chrono::milliseconds bound) noexcept {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::vector<Entry> files;
    {
      std::unique_lock lock(mu_);
      ending_ = true;
      cv_.wait_until(lock, until, [&] { return making_ == 0; });
      try {
        for (const auto& [key, entry] : files_) files.push_back(entry);
      } catch (...) {  // out of memory: nothing to be done
        return;
      }
    }
    if (files.empty()) return;
    // The removal runs on a worker of its own: an unlink that the disk
    // holds must not hold the end of the process.
    struct Removal {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto removal = std::make_shared<Removal>();
    try {
      rt::spawn_blocking([files = std::move(files), removal] {
        for (const Entry& f : files) ::unlinkat(f.dir->get(), f.name.c_str(), 0);
        {
          std::lock_guard lock(removal->mu);
          removal->done = true;
        }
        removal->cv.notify_all();
      });
    } catch (...) {
      return;  // no worker to be had: nothing that cannot hang is left to try
    }
    std::unique_lock lock(removal->mu);
    removal->cv.wait_until(lock, until, [&] { return removal->done; });
  }

 private:
  struct Entry {
    detail::SharedFd dir;
    std::string name;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Entry> files_;
  std::uint64_t next_key_ = 1;
  int making_ = 0;
  bool ending_ = false;
};

// A temporary file beside the target, removed again unless committed. It is
// made and written within a job of a blocking worker and handed back to the
// caller, who holds it until the rename: an abandoned call still removes
// it, and one made after its caller stopped waiting goes with the job's
// unclaimed result. Until then it is listed in LiveTempFiles, so that the
// end of the process removes it even while its worker is held.
class TempFile {
 public:
  // Creates the file in `dir`: a new name of ".tmp" and six letters or
  // digits, mode 0600. Blocks.
  explicit TempFile(detail::SharedFd dir) : dir_(std::move(dir)) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::minstd_rand rng(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    LiveTempFiles& live = LiveTempFiles::get();
    live.begin_making();
    int fd = -1;
    int error = EEXIST;
    // A name taken by another file just means drawing another one.
    for (int attempt = 0; attempt < 64 && fd < 0 && error == EEXIST; ++attempt) {
      name_ = ".tmp";
      for (int i = 0; i < 6; ++i) name_ += kAlphabet[pick(rng)];
      fd = detail::open_at(dir_->get(), name_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
      if (fd < 0) error = errno;
    }
    key_ = live.end_making(dir_, fd >= 0 ? &name_ : nullptr);
    if (fd < 0) throw Error(os_error_text(error));
    fd_.reset(fd);
  }
  TempFile(TempFile&& o) noexcept
      : dir_(std::move(o.dir_)), name_(std::move(o.name_)), fd_(std::move(o.fd_)), key_(std::exchange(o.key_, 0)),
        committed_(std::exchange(o.committed_, true)) {}
  // Swaps: `o` removes what this guard held.
  TempFile& operator=(TempFile&& o) noexcept {
    std::swap(dir_, o.dir_);
    std::swap(name_, o.name_);
    std::swap(fd_, o.fd_);
    std::swap(key_, o.key_);
    std::swap(committed_, o.committed_);
    return *this;
  }
  ~TempFile() {
    if (committed_) return;
    // A call abandoned while the file system hangs must not hang in its
    // clean-up: the removal is handed on, and the caller goes.
    if (rt::current().stopped()) {
      try {
        rt::spawn_blocking([dir = dir_, name = name_, key = key_] {
          ::unlinkat(dir->get(), name.c_str(), 0);
          LiveTempFiles::get().forget(key);
        });
        return;
      } catch (...) {  // no worker: remove it here
      }
    }
    ::unlinkat(dir_->get(), name_.c_str(), 0);
    LiveTempFiles::get().forget(key_);
  }

  const std::string& name() const noexcept { return name_; }

  // Gives the file the permission bits `mode`. Blocks.
  void set_mode(mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) throw Error(os_error_text(errno));
  }

  // Writes all of `data` and flushes it to the storage device. Blocks.
  void write_and_sync(std::string_view data) {
    rt::write_all(fd_.get(), data);
    // A failed flush is told like every other failed call here: in the
    // system's own words, which is all the model is shown.
    try {
      paths::fsync_file(fd_.get());
    } catch (const Error& e) {
      rethrow_os_text(e);
    }
  }

  // The file now has its final name: keep it.
  void commit() noexcept {
    committed_ = true;
    LiveTempFiles::get().forget(key_);
  }

 private:
  detail::SharedFd dir_;
  std::string name_;
  rt::UniqueFd fd_;
  std::uint64_t key_ = 0;
  bool committed_ = false;
};

// The folder holding the resolved file `path` (opened beneath the root
// without following links) and the file's name in it.
struct Place {
  detail::SharedFd dir;
  std::string name;
};

Place place_of(const std::string& root, const std::string& path) {
  const auto below = detail::below_root(root, path);
  if (below.empty()) throw Error(detail::kOutsideMessage);
  return Place{std::make_shared<const rt::UniqueFd>(detail::open_folder(root, std::span(below).first(below.size() - 1))),
               std::string(below.back())};
}

// Finds a needle (not empty) in texts by the Knuth-Morris-Pratt method: at
// most two comparisons per byte of the text in all, so a needle that nearly
// matches at every place costs no more than one that never does, where a
// plain search compares it afresh at each place.
class Search {
 public:
  explicit Search(std::string_view needle) : needle_(needle), border_(needle.size(), 0) {
    // border_[i]: the length of the longest proper prefix of needle[0..i]
    // that is also its suffix.
    std::size_t k = 0;
    for (std::size_t i = 1; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      border_[i] = k;
    }
  }

  // The place of the first occurrence that starts at or after `from`, or
  // npos.
  std::size_t find(std::string_view text, std::size_t from) const {
    std::size_t k = 0;  // bytes of the needle matched before text[i]
    for (std::size_t i = from; i < text.size(); ++i) {
      if (k == 0) {
        // Nothing matched: skip ahead to the needle's first byte.
        const void* hit = std::memchr(text.data() + i, needle_[0], text.size() - i);
        if (hit == nullptr) return std::string_view::npos;
        i = std::size_t(static_cast<const char*>(hit) - text.data());
      }
      while (k > 0 && text[i] != needle_[k]) k = border_[k - 1];
      if (text[i] == needle_[k]) ++k;
      if (k == needle_.size()) return i + 1 - k;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view needle_;
  std::vector<std::size_t> border_;
};

// The place of the only occurrence of `needle` in `text`, counting
// occurrences from the start and resuming after each one (so they never
// overlap: "aa" occurs once in "aaa"), or nothing when there is none or
// more than one.
std::optional<std::size_t> only_occurrence(std::string_view text, std::string_view needle) {
  const Search search(needle);
  const std::size_t first = search.find(text, 0);
  if (first == std::string_view::npos) return std::nullopt;
  if (search.find(text, first + needle.size()) != std::string_view::npos) return std::nullopt;
  return first;
}

// Lines end after each LF; the LF and one CR before it are not part of the
// line; a last piece without LF is a line unless empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

const char* entry_kind(DIR* dir, const dirent* entry) {
  unsigned char type = entry->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st{};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw Error(os_error_text(errno));
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
  }
  if (type == DT_DIR) return "directory";
  if (type == DT_LNK) return "symlink";
  return "file";
}

struct Entry {
  std::string name;
  const char* kind;
};

// The entries besides ".git" of the folder `root` followed by `names`, in
// the order the file system gives them. Blocks.
std::vector<Entry> list_folder(const std::string& root, std::span<const std::string_view> names) {
  // Listing needs the folder's read permission, passing through only its
  // parents' search permission: the folder itself is opened for reading
  // from its parent, as ls opens it, so one the user may read but not
  // search (mode 0444) still lists.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK;
  rt::UniqueFd fd;
  if (names.empty()) {
    fd.reset(detail::open_at(AT_FDCWD, root, kFlags));
  } else {
    const rt::UniqueFd parent = detail::open_folder(root, names.first(names.size() - 1));
    fd.reset(detail::open_at(parent.get(), std::string(names.back()), kFlags));
  }
  if (!fd) throw Error(os_error_text(errno));
  DIR* raw = ::fdopendir(fd.get());
  if (raw == nullptr) throw Error(os_error_text(errno));
  fd.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw Error(os_error_text(errno));
      break;
    }
    const std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == ".." || raw_name == ".git") continue;
    entries.push_back(Entry{text::utf8_lossy(raw_name), entry_kind(dir.get(), entry)});
    if (entries.size() > kMaxListEntries) throw Error("Directory exceeds 20,000 entries; use a targeted command.");
  }
  return entries;
}

}  // namespace

void remove_temporary_files(std::chrono::milliseconds bound) noexcept { LiveTempFiles::get().remove_all(bound); }

// Each tool's file-system work runs on blocking workers in as few jobs as
// its steps allow (a tool call is short, and every hand-over costs a
// thread's wake-up). A step that changes the project is a job of its own,
// so an abandoned call never starts it.
json::Value Workspace::execute(std::string_view name, json::Value arguments) const {
  if (name == "list_files") return list_files(arguments);
  if (name == "read_file") return read_file(arguments);
  if (name == "create_file") return create_file(arguments);
  if (name == "edit_file") return edit_file(arguments);
  if (name == "run_command") return run_command(arguments);
  throw Error("Unknown tool: " + std::string(name));
}

json::Value Workspace::list_files(const json::Value& arguments) const {
  struct Args {
    std::string path;
    std::uint64_t offset = 0;
  } args;
  args_reader().field("path", Need::Required, args.path).field("offset", Need::Default, args.offset).read(arguments);

  std::vector<Entry> entries = rt::offload([root = root_, path = args.path] {
    const std::string resolved = detail::resolve(root, path, false);
    return list_folder(root, detail::below_root(root, resolved));
  });
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const std::uint64_t total = entries.size();
  const std::uint64_t end =
      args.offset > std::numeric_limits<std::uint64_t>::max() - kListPage ? std::numeric_limits<std::uint64_t>::max()
                                                                          : args.offset + kListPage;
  json::Value page = json::Value::array();
  for (std::uint64_t i = args.offset; i < std::min(end, total); ++i) {
    json::Value item = json::Value::object();
    item["name"] = std::move(entries[i].name);
    item["kind"] = entries[i].kind;
    page.push_back(std::move(item));
  }
  json::Value out = json::Value::object();
  out["entries"] = std::move(page);
  out["total"] = total;
  out["next_offset"] = end < total ? json::Value(end) : json::Value(nullptr);
  return out;
}

json::Value Workspace::read_file(const json::Value& arguments) const {
  struct Args {
    std::string path;
    std::optional<std::uint64_t> start_line, max_lines;
  } args;
  args_reader()
      .field("path", Need::Required, args.path)
      .field("start_line", Need::Option, args.start_line)
      .field("max_lines", Need::Option, args.max_lines)
      .read(arguments);
  const std::uint64_t start = args.start_line.value_or(1);
  const std::uint64_t count = args.max_lines.value_or(200);
  if (start == 0 || count == 0 || count > 1000) throw Error("Use start_line >= 1 and max_lines between 1 and 1000.");

  const std::string text =
      rt::offload([root = root_, path = args.path] { return detail::read(root, detail::resolve(root, path, false)); });
  const auto lines = split_lines(text);
  std::string shown;
  for (std::uint64_t i = start - 1; i < lines.size() && i - (start - 1) < count; ++i) {
    if (i != start - 1) shown += '\n';
    shown += std::to_string(i + 1);
    shown += ": ";
    shown += lines[i];
  }
  json::Value out = json::Value::object();
  out["text"] = bounded(shown, kMaxShownBytes);
  out["total_lines"] = std::uint64_t(lines.size());
  out["truncated"] = shown.size() > kMaxShownBytes;
  return out;
}

json::Value Workspace::create_file(const json::Value& arguments) const {
  struct Args {
    std::string path, content;
  } args;
  args_reader().field("path", Need::Required, args.path).field("content", Need::Required, args.content).read(arguments);
  if (args.content.size() > kMaxFileBytes) throw Error("File exceeds the 512 KiB limit.");

  const Place place =
      rt::offload([root = root_, path = args.path] { return place_of(root, detail::resolve(root, path, true)); });
  const std::uint64_t bytes = args.content.size();
  TempFile temp = rt::offload([dir = place.dir, content = std::move(args.content)] {
    TempFile temp(dir);
    temp.write_and_sync(content);
    return temp;
  });
  constexpr const char* kRefused = "Could not create file; an existing file will not be overwritten.";
  bool renamed;
  try {
    renamed = rt::offload([dir = place.dir, from = temp.name(), to = place.name] {
      return paths::rename_noreplace_at(dir->get(), from, dir->get(), to);
    });
  } catch (const Error& e) {
    throw e.context(kRefused);
  }
  if (!renamed) throw Error(kRefused, {os_error_text(EEXIST)});
  temp.commit();

  json::Value out = json::Value::object();
  out["created"] = args.path;
  out["bytes"] = bytes;
  return out;
}

json::Value Workspace::edit_file(const json::Value& arguments) const {
  struct Args {
    std::string path, old_text, new_text;
  } args;
  args_reader()
      .field("path", Need::Required, args.path)
      .field("old_text", Need::Required, args.old_text)
      .field("new_text", Need::Required, args.new_text)
      .read(arguments);
  if (args.old_text.empty()) throw Error("old_text must not be empty.");

  struct Current {
    Place place;
    detail::FileText file;
  };
  Current current = rt::offload([root = root_, path = args.path] {
    const std::string target = detail::resolve(root, path, false);
    // The root itself is a folder: reading it gives the usual refusal.
    if (detail::below_root(root, target).empty()) detail::read(root, target);
    Place place = place_of(root, target);
    detail::FileText file = detail::read_file_at(place.dir->get(), place.name);
    return Current{std::move(place), std::move(file)};
  });
  const std::optional<std::size_t> at = only_occurrence(current.file.text, args.old_text);
  if (!at)
    throw Error(
        "old_text must match exactly once. Use literal file text without read_file's display-only line numbers; "
        "read again and include more context.");
  std::string edited = current.file.text;
  edited.replace(*at, args.old_text.size(), args.new_text);
  if (edited.size() > kMaxFileBytes) throw Error("Edited file exceeds the 512 KiB limit.");

  const Place& place = current.place;
  TempFile temp = rt::offload(
      [place, mode = current.file.mode, edited = std::move(edited), before = std::move(current.file.text)] {
        TempFile temp(place.dir);
        temp.set_mode(mode);
        temp.write_and_sync(edited);
        if (detail::read_file_at(place.dir->get(), place.name).text != before)
          throw Error("File changed while editing. Read it again.");
        return temp;
      });
  rt::offload([dir = place.dir, from = temp.name(), to = place.name] {
    if (::renameat(dir->get(), from.c_str(), dir->get(), to.c_str()) != 0) throw Error(os_error_text(errno));
  });
  temp.commit();

  json::Value out = json::Value::object();
  out["edited"] = args.path;
  out["removed"] = bounded(args.old_text, kMaxEchoBytes);
  out["added"] = bounded(args.new_text, kMaxEchoBytes);
  return out;
}

}  // namespace tovra::tools
