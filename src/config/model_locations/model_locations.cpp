/*
 * Reads and writes two tables of a SQLite database: one folder per model id, and a single row with
 * the general storage folder. The store class and storage_directory hand their work to
 * with_database as jobs, while the upsert and delete functions run one statement on a connection
 * the caller has opened. Only remember resolves and checks a folder before writing it; load and
 * storage_directory refuse relative folders when they read them.
 */
#include "config/model_locations/model_locations.h"

#include "config/paths.h"
#include "support/text.h"

namespace tovra::config {

ModelLocationStore ModelLocationStore::create(std::filesystem::path data_folder) {
  return ModelLocationStore(std::make_shared<TovraLocationStorage>(std::move(data_folder)));
}

ModelDirectories ModelLocationStore::load() const {
  std::vector<std::pair<std::string, std::string>> rows = with_database(storage_, [](state::Database& db) {
    state::Statement stmt = db.prepare("SELECT model_id, directory FROM model_locations");
    std::vector<std::pair<std::string, std::string>> found;
    while (stmt.step()) found.emplace_back(stmt.column_text(0).value_or(""), stmt.column_text(1).value_or(""));
    return found;
  });
  // Paths are checked after the job has returned plain strings. One relative or empty folder fails
  // the whole load, including a column without text, which was read as "".
  ModelDirectories result;
  for (auto& [id, folder] : rows) {
    std::filesystem::path path(folder);
    if (!path.is_absolute()) {
      throw Error("The saved model location is invalid. Choose a download folder again.");
    }
    result.emplace(std::move(id), std::move(path));
  }
  return result;
}

void ModelLocationStore::remember(std::string_view model_id, const std::filesystem::path& folder) const {
  // One job: the folder is resolved where the database is written, and a
  // caller that stops waiting leaves it to roll back.
  with_database(storage_, [id = std::string(model_id), folder](state::Database& db) {
    std::error_code ec;
    // canonical needs an existing path and resolves symbolic links, so a folder has to be created
    // before it can be remembered.
    std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
    if (ec) throw Error("Could not resolve the model download folder.", {os_error_text(ec.value())});
    if (!std::filesystem::is_directory(canonical, ec)) {
      throw Error("Choose a folder for the model download.");
    }
    const std::string& text = canonical.native();
    if (!text::is_utf8(text)) throw Error("Choose a model folder with a valid Unicode path.");
    // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here and not at
    // the insert.
    db.execute_batch("BEGIN IMMEDIATE");
    try {
      state::Statement stmt = db.prepare(
          "INSERT INTO model_locations VALUES (?1, ?2) ON CONFLICT(model_id) DO UPDATE SET directory = "
          "excluded.directory");
      stmt.bind(1, id).bind(2, text).run();
      // Nobody waits for it any more: roll back rather than commit.
      rt::check_cancelled();
      db.execute_batch("COMMIT");
      db.rollback_if_open();
    } catch (const Error& e) {
      db.rollback_if_open();
      throw e.context("Could not save the model download location. Retry the download to save its location.");
    } catch (...) {
      // Exceptions other than Error get the same rollback but pass on unchanged, without the
      // message about saving.
      db.rollback_if_open();
      throw;
    }
  });
}

ModelDirectories model_directories() { return ModelLocationStore::create(data_dir()).load(); }

namespace model_locations {

state::Database database(const std::filesystem::path& folder) { return TovraLocationStorage(folder).open(); }

std::shared_ptr<const ProviderStorage> storage(const std::filesystem::path& folder) {
  return std::make_shared<TovraLocationStorage>(folder);
}

// Stores the text as given. Unlike remember, nothing here makes the folder absolute, so the caller
// must: a single relative one makes load throw.
std::int64_t upsert_location(state::Database& db, std::string_view model_id, std::string_view folder) {
  db.prepare(
        "INSERT INTO model_locations VALUES(?1,?2) ON CONFLICT(model_id) DO UPDATE SET "
        "directory=excluded.directory")
      .bind(1, model_id)
      .bind(2, folder)
      .run();
  return db.changes();
}

// The row id is fixed at 1, so a second call replaces the folder of the first instead of adding a
// row.
std::int64_t upsert_storage_directory(state::Database& db, std::string_view folder) {
  db.prepare("INSERT INTO model_storage VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET directory=excluded.directory")
      .bind(1, folder)
      .run();
  return db.changes();
}

// A model id without a row is not an error; the count is then 0.
std::int64_t delete_location(state::Database& db, std::string_view model_id) {
  db.prepare("DELETE FROM model_locations WHERE model_id=?1").bind(1, model_id).run();
  return db.changes();
}

std::filesystem::path storage_directory(const std::filesystem::path& data_folder,
                                        const std::filesystem::path& default_folder) {
  std::optional<std::string> saved = with_database(storage(data_folder), [](state::Database& db) {
    state::Statement stmt = db.prepare("SELECT directory FROM model_storage WHERE id=1");
    return stmt.step() ? stmt.column_text(0) : std::nullopt;
  });
  // A missing row and a column without text both fall back to the default. The check below covers
  // the default too: "Models", which default_models_dir gives when neither of its variables is
  // set, is relative and is refused.
  std::filesystem::path folder = saved ? std::filesystem::path(*saved) : default_folder;
  if (!folder.is_absolute()) {
    throw Error("The saved model storage folder is invalid. Choose a folder in Settings.");
  }
  return folder;
}

}  // namespace model_locations

}  // namespace tovra::config
