/* Reference peer for bench/agent_health.sh: a small newline-delimited JSON
 * server that does, per request, the SQLite work an agent `health` request
 * must do, and nothing else. A reader thread takes each line, a worker of a
 * fixed pool of reused threads opens the model-locations database twice the
 * way the agent's models service does (the same file, flags, pragmas, WAL
 * switch, schema checks, foreign-key and quick check, all in one immediate
 * transaction, then the storage-folder row), and writes one reply of the
 * agent's shape with the request's id.
 *
 *   ndjson_echo DATABASE_PATH [WORKERS]     (WORKERS default: online CPUs)
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* db_path;
static pthread_mutex_t out_mu = PTHREAD_MUTEX_INITIALIZER;

static void die(const char* what, const char* detail) {
  fprintf(stderr, "ndjson_echo: %s: %s\n", what, detail);
  exit(1);
}

static void exec_or_die(sqlite3* db, const char* sql) {
  char* msg = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &msg) != SQLITE_OK) die(sql, msg ? msg : sqlite3_errmsg(db));
}

/* Steps `sql` to its end; returns the first column of the first row as a
 * malloc'd text (or NULL) and counts the rows. */
static char* query(sqlite3* db, const char* sql, const char* bind, int* rows) {
  sqlite3_stmt* st = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK) die(sql, sqlite3_errmsg(db));
  if (bind) sqlite3_bind_text(st, 1, bind, -1, SQLITE_TRANSIENT);
  char* first = NULL;
  int n = 0, rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (n++ == 0 && sqlite3_column_type(st, 0) != SQLITE_NULL) first = strdup((const char*)sqlite3_column_text(st, 0));
  }
  if (rc != SQLITE_DONE) die(sql, sqlite3_errmsg(db));
  sqlite3_finalize(st);
  if (rows) *rows = n;
  return first;
}

/* Switches to WAL, retrying every 10 ms while another connection holds the
 * file (for at most 5 s), as the agent does. */
static void enable_wal(sqlite3* db) {
  for (int tries = 0;; ++tries) {
    sqlite3_stmt* st = NULL;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &st, NULL);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      if (strcmp((const char*)sqlite3_column_text(st, 0), "wal") != 0) die("journal_mode", "not wal");
      sqlite3_finalize(st);
      return;
    }
    sqlite3_finalize(st);
    if ((rc & 0xff) != SQLITE_BUSY || tries >= 500) die("journal_mode", sqlite3_errmsg(db));
    usleep(10000);
  }
}

static void make_private(const char* path, int create) {
  if (create) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) die(path, strerror(errno));
    close(fd);
  } else {
    struct stat st;
    if (stat(path, &st) != 0) return;
  }
  if (chmod(path, 0600) != 0) die(path, strerror(errno));
}

static const char* const kMigrations[] = {
    "CREATE TABLE model_locations (model_id TEXT PRIMARY KEY NOT NULL, directory TEXT NOT NULL);",
    "CREATE TABLE model_storage (id INTEGER PRIMARY KEY CHECK(id = 1), directory TEXT NOT NULL);",
};
static const char* const kTables[] = {"model_locations", "model_storage"};
static const char* const kColumns[][2] = {{"model_id", "directory"}, {"id", "directory"}};

/* One full open of the state database, as the agent makes it, then the read
 * of the saved storage folder. */
static void open_once(void) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", db_path);
  char* slash = strrchr(dir, '/');
  if (slash) {
    *slash = 0;
    struct stat st;
    if (stat(dir, &st) != 0 && mkdir(dir, 0700) != 0 && errno != EEXIST) die(dir, strerror(errno));
  }
  make_private(db_path, 1);

  sqlite3* db = NULL;
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      NULL) != SQLITE_OK)
    die("open", sqlite3_errmsg(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 0);
  enable_wal(db);
  sqlite3_busy_timeout(db, 5000); /* SQLite's own schedule, which the agent's handler follows */
  exec_or_die(db,
              "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 1000; "
              "PRAGMA journal_size_limit = 67108864;");
  exec_or_die(db, "BEGIN IMMEDIATE");
  char* version = query(db, "PRAGMA user_version", NULL, NULL);
  long have = version ? strtol(version, NULL, 10) : 0;
  free(version);
  for (long i = have; i < 2; ++i) {
    exec_or_die(db, kMigrations[i]);
    char sql[64];
    snprintf(sql, sizeof sql, "PRAGMA user_version = %ld", i + 1);
    exec_or_die(db, sql);
  }
  int rows;
  free(query(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", NULL, &rows));
  if (rows != 2) die("schema", "unexpected tables");
  for (int t = 0; t < 2; ++t) {
    sqlite3_stmt* st = NULL;
    if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1)", -1, &st, NULL) != SQLITE_OK)
      die("table_info", sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, kTables[t], -1, SQLITE_STATIC);
    int found = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* name = (const char*)sqlite3_column_text(st, 0);
      for (int c = 0; c < 2; ++c) found += strcmp(name, kColumns[t][c]) == 0;
    }
    sqlite3_finalize(st);
    if (found != 2) die("schema", "missing columns");
  }
  free(query(db, "PRAGMA foreign_key_check", NULL, &rows));
  if (rows != 0) die("schema", "invalid references");
  char* check = query(db, "PRAGMA quick_check", NULL, NULL);
  if (!check || strcmp(check, "ok") != 0) die("quick_check", check ? check : "none");
  free(check);
  exec_or_die(db, "COMMIT");
  char companion[4200];
  snprintf(companion, sizeof companion, "%s-wal", db_path);
  make_private(companion, 0);
  snprintf(companion, sizeof companion, "%s-shm", db_path);
  make_private(companion, 0);

  free(query(db, "SELECT directory FROM model_storage WHERE id=1", NULL, NULL));
  sqlite3_close_v2(db);
}

/* The request's id, as far as a benchmark's lines need: the text of the
 * first "id" member, without escapes. */
static void reply(const char* line) {
  const char* id = strstr(line, "\"id\":\"");
  int len = 0;
  if (id) {
    id += 6;
    while (id[len] && id[len] != '"') ++len;
  } else {
    id = "";
  }
  pthread_mutex_lock(&out_mu);
  printf("{\"id\":\"%.*s\",\"type\":\"result\",\"result\":{\"name\":\"tovra\",\"version\":\"0.1.1\","
         "\"protocolVersion\":2,\"harness\":\"tovra-harness\"}}\n",
         len, id);
  if (fflush(stdout) == EOF) exit(1);
  pthread_mutex_unlock(&out_mu);
}

/* The queue from the reader to the workers. */
struct job {
  struct job* next;
  char* line;
};
static struct job *head, *tail;
static int closed;
static pthread_mutex_t q_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t q_cv = PTHREAD_COND_INITIALIZER;

static void* worker(void* arg) {
  (void)arg;
  for (;;) {
    pthread_mutex_lock(&q_mu);
    while (!head && !closed) pthread_cond_wait(&q_cv, &q_mu);
    struct job* j = head;
    if (!j) {
      pthread_mutex_unlock(&q_mu);
      return NULL;
    }
    head = j->next;
    if (!head) tail = NULL;
    pthread_mutex_unlock(&q_mu);
    open_once();
    open_once();
    reply(j->line);
    free(j->line);
    free(j);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) die("usage", "ndjson_echo DATABASE_PATH [WORKERS]");
  char* line = NULL;
  size_t cap = 0;
  db_path = argv[1];
  long workers = argc > 2 ? strtol(argv[2], NULL, 10) : sysconf(_SC_NPROCESSORS_ONLN);
  if (workers < 1) workers = 1;
  pthread_t* threads = calloc((size_t)workers, sizeof *threads);
  for (long i = 0; i < workers; ++i)
    if (pthread_create(&threads[i], NULL, worker, NULL) != 0) die("pthread_create", "failed");
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) > 0) {
    struct job* j = malloc(sizeof *j);
    j->next = NULL;
    j->line = strndup(line, (size_t)n);
    pthread_mutex_lock(&q_mu);
    if (tail)
      tail->next = j;
    else
      head = j;
    tail = j;
    pthread_cond_signal(&q_cv);
    pthread_mutex_unlock(&q_mu);
  }
  pthread_mutex_lock(&q_mu);
  closed = 1;
  pthread_cond_broadcast(&q_cv);
  pthread_mutex_unlock(&q_mu);
  for (long i = 0; i < workers; ++i) pthread_join(threads[i], NULL);
  free(threads);
  free(line);
  return 0;
}
