-- The database of collector-read: every record of every output file loaded.
--
-- One row per record (or per item of a record's list), each with the file it
-- came from (file_id) and, for most, its line number (line_no, from 1), so
-- that every value can be found again in the file. Texts are stored byte for
-- byte: a value that is valid UTF-8 without a NUL byte is TEXT, any other is
-- a BLOB holding the same bytes (typeof() tells which). Times are Unix
-- seconds, sizes bytes unless the column says otherwise. A value that the
-- file does not give, or that could not be read with certainty, is NULL, and
-- the line is in `problems`.
--
-- docs/output-format.md tells which record fills which column.
--
-- The schema grows by versions: each "-- @version N" below starts the
-- statements that take a database from version N - 1 to N. A new database
-- gets them all; an older one the versions it lacks. PRAGMA user_version
-- holds the version (collector-read sets it). Never change a version once
-- released: add the next one.

-- @version 1

-- One row per output file loaded. The same content (bytes and digest) is
-- loaded once, whatever its name.
CREATE TABLE files (
  file_id   INTEGER PRIMARY KEY,
  path      TEXT NOT NULL,     -- as given to `load` (never opened again)
  bytes     INTEGER NOT NULL,
  digest    TEXT NOT NULL,     -- SHA-256 of the content, lower-case hex
  lines     INTEGER NOT NULL,
  problems  INTEGER NOT NULL,  -- problems found (`problems` keeps the first 1,000 and a count of the rest)
  loaded_at INTEGER NOT NULL,
  host_id   INTEGER,           -- the first "hostid" record; NULL when none
  UNIQUE (bytes, digest)
);

-- Every line that did not parse, or parsed only in part.
CREATE TABLE problems (
  file_id INTEGER NOT NULL REFERENCES files,
  line_no INTEGER NOT NULL,    -- 0: the file as a whole
  reason  TEXT NOT NULL,
  text    TEXT,                -- the line, its first 1,000 bytes
  length  INTEGER              -- the line's length in bytes
);

-- One per process start of the collector (its opening block).
CREATE TABLE processes (
  file_id         INTEGER NOT NULL REFERENCES files,
  seq             INTEGER NOT NULL,  -- 1, 2, ... in the file
  line_no         INTEGER NOT NULL,
  pid             INTEGER,
  started         TEXT,              -- time of day as written, host's local time "HH:MM:SS"
  start_time      INTEGER,           -- the same as Unix seconds, dated by the process's
                                     -- first cycle that carries a time; NULL when none does
  mhz             INTEGER,           -- "method 3" processor clock
  planned_seconds INTEGER,           -- "Longueur_wu"
  credit          REAL,              -- "Credit_cycle" first field
  planned_cycles  INTEGER,           -- "Credit_cycle" second field
  PRIMARY KEY (file_id, seq)
);

-- One per "cycleN" line.
CREATE TABLE cycles (
  file_id     INTEGER NOT NULL REFERENCES files,
  process_seq INTEGER NOT NULL,
  cycle       INTEGER NOT NULL,
  line_no     INTEGER NOT NULL,
  started     TEXT,     -- time of day as written, "HH:MM:SS"
  start_time  INTEGER   -- the Unix time the cycle's own records carry; NULL when it wrote none
);

-- One per host block (the first cycle of each process).
CREATE TABLE hosts (
  file_id      INTEGER NOT NULL REFERENCES files,
  process_seq  INTEGER NOT NULL,
  line_no      INTEGER NOT NULL,
  host_id      INTEGER,
  processor    TEXT,
  client_cpus  INTEGER,
  logical_cpus INTEGER
);

-- "edd" records.
CREATE TABLE display_adapters (
  file_id     INTEGER NOT NULL REFERENCES files,
  process_seq INTEGER NOT NULL,
  line_no     INTEGER NOT NULL,
  device_id   TEXT,
  description TEXT
);

-- "GPU;" lines: the client's own description (source 'client', seven
-- fields) or a line of gpu_detect copied from coproc.txt (source
-- 'gpu_detect', nine fields; also in gpu_lines).
CREATE TABLE gpus (
  file_id        INTEGER NOT NULL REFERENCES files,
  process_seq    INTEGER NOT NULL,
  line_no        INTEGER NOT NULL,
  source         TEXT NOT NULL,
  vendor         TEXT,
  number         INTEGER,   -- client: always 0; gpu_detect: index among the vendor's GPUs
  name           TEXT,
  target         INTEGER,   -- client, ATI/AMD: target; NVIDIA: -1
  compute_units  INTEGER,   -- client: SIMD engines or multiprocessors
  clock_mhz      INTEGER,   -- client: engine clock, or clock rate / 1000
  memory_bytes   INTEGER,   -- gpu_detect: -1 when unknown
  driver_version TEXT,
  driver         TEXT,
  pci_id         TEXT,
  pci_address    TEXT
);

-- The lines copied from coproc.txt, as they stand.
CREATE TABLE gpu_lines (
  file_id     INTEGER NOT NULL REFERENCES files,
  process_seq INTEGER NOT NULL,
  line_no     INTEGER NOT NULL,
  text        TEXT
);

-- One row per result the file speaks of: its first sighting ("delai" joined
-- to the "resources" record after it), its completion group ("upload",
-- "download", "conso|", "check|", "occupation", "duree|" joined to the "run"
-- record that names the result) and the closing "run" record.
-- A completion group without a "run" record (a task completed before the
-- collector saw it execute in this work unit) names no result: `result` is
-- then the one a "resources" record of the same file gives for the same work
-- unit and description, or NULL; task_lives finds it in the host's other
-- files.
CREATE TABLE tasks (
  task_id        INTEGER PRIMARY KEY,
  file_id        INTEGER NOT NULL REFERENCES files,
  host_id        INTEGER,   -- the file's host id
  result         TEXT,
  workunit       TEXT,      -- the result name up to its last "_"
  description    TEXT,      -- the result description as written (five fields)
  processor      TEXT,
  project        TEXT,
  app            TEXT,
  app_name       TEXT,      -- user-friendly name
  platform       TEXT,
  plan_class     TEXT,
  received       INTEGER,   -- "delai"
  deadline       INTEGER,   -- "delai"
  first_seen     INTEGER,   -- start of the cycle of the first sighting ("delai"), NULL when not in this file
  first_line     INTEGER,   -- line of the first record of the task in the file
  resources      TEXT,      -- the first resources text the file gives
  completed      INTEGER,   -- start of the cycle that wrote the completion group
  completed_line INTEGER,   -- line of the group's first record
  input_bytes    REAL,      -- "download"
  output_bytes   REAL,      -- "upload"
  final_cpu      REAL,      -- seconds ("duree|", else "upload" or "download")
  final_elapsed  REAL,      -- seconds ("duree|")
  run_cycles     INTEGER,   -- executing cycles counted by this work unit ("run")
  running_at_end INTEGER NOT NULL DEFAULT 0,  -- 1: in the closing "run" records
  readings       INTEGER NOT NULL DEFAULT 0   -- rows in `readings`
);
CREATE INDEX tasks_by_result ON tasks (host_id, result);
CREATE INDEX tasks_by_workunit ON tasks (host_id, workunit);
CREATE INDEX tasks_by_file ON tasks (file_id);

-- The readings of a completed task: item k of its "conso|", "check|" and
-- "occupation" lists in row k.
-- The largest table: kept in the order of its key alone (no rowid, no
-- second index), which is the order the rows are written in.
CREATE TABLE readings (
  file_id        INTEGER NOT NULL REFERENCES files,
  task_id        INTEGER NOT NULL REFERENCES tasks,
  result         TEXT,
  seq            INTEGER NOT NULL,  -- 1, 2, ...
  working_set    INTEGER,   -- bytes
  cpu            INTEGER,   -- seconds
  checkpoint_cpu INTEGER,   -- seconds
  slot_kib       REAL,      -- KiB (6 significant digits)
  PRIMARY KEY (task_id, seq)
) WITHOUT ROWID;

-- Every "resources" record: first sightings, changes, and restated texts in
-- the first cycle of each process.
CREATE TABLE resources_changes (
  file_id     INTEGER NOT NULL REFERENCES files,
  line_no     INTEGER NOT NULL,
  time        INTEGER,
  result      TEXT,
  description TEXT,
  resources   TEXT
);

-- "active_project" records, with the "projet" record after each.
CREATE TABLE active_projects (
  file_id         INTEGER NOT NULL REFERENCES files,
  line_no         INTEGER NOT NULL,
  time            INTEGER,
  project         TEXT,
  processor       TEXT,
  client_cpus     INTEGER,
  mhz             INTEGER,
  project_host_id TEXT,     -- the host's id at that project, as written
  url             TEXT      -- from "projet"
);

-- "New_wu" records: results arrived per application during the work unit.
CREATE TABLE new_wu (
  file_id    INTEGER NOT NULL REFERENCES files,
  line_no    INTEGER NOT NULL,
  counted_at INTEGER,       -- the time of the count, not a cycle start
  project    TEXT,
  app        TEXT,
  app_name   TEXT,
  count      INTEGER
);

-- "Dl_app" records: size of each application's files.
CREATE TABLE dl_app (
  file_id INTEGER NOT NULL REFERENCES files,
  line_no INTEGER NOT NULL,
  time    INTEGER,
  project TEXT,
  app     TEXT,
  app_name TEXT,
  bytes   REAL
);

-- "Activetask" records: the tasks executing in the last cycle.
CREATE TABLE activetasks (
  file_id     INTEGER NOT NULL REFERENCES files,
  line_no     INTEGER NOT NULL,
  description TEXT,
  processor   TEXT,
  project     TEXT,
  app         TEXT,
  app_name    TEXT,
  platform    TEXT,
  plan_class  TEXT,
  resources   TEXT
);

-- What several files of one host say about one task, one row per task: the
-- first sighting from one work unit, the completion from a later one. A row
-- of `tasks` that names no result joins the row of the same host, work unit
-- and description that does.
CREATE VIEW task_lives AS
WITH named AS (
  SELECT t.*,
         COALESCE(t.result,
                  (SELECT n.result FROM tasks n
                    WHERE n.host_id IS t.host_id AND n.workunit = t.workunit
                      AND n.description = t.description AND n.result IS NOT NULL
                    LIMIT 1)) AS life
    FROM tasks t
)
SELECT host_id,
       life                     AS result,
       MAX(workunit)            AS workunit,
       MAX(description)         AS description,
       MAX(project)             AS project,
       MAX(app)                 AS app,
       MAX(app_name)            AS app_name,
       MAX(platform)            AS platform,
       MAX(plan_class)          AS plan_class,
       MIN(received)            AS received,
       MIN(deadline)            AS deadline,
       MIN(first_seen)          AS first_seen,
       MAX(completed)           AS completed,
       MAX(input_bytes)         AS input_bytes,
       MAX(output_bytes)        AS output_bytes,
       MAX(final_cpu)           AS final_cpu,
       MAX(final_elapsed)       AS final_elapsed,
       SUM(run_cycles)          AS run_cycles,
       MAX(readings)            AS readings,
       COUNT(DISTINCT file_id)  AS files,
       MIN(file_id)             AS first_file,
       MAX(file_id)             AS last_file,
       GROUP_CONCAT(DISTINCT file_id) AS file_ids,
       (MAX(completed) IS NULL AND MAX(running_at_end) = 1) AS running_at_end,
       MIN(task_id)             AS first_task_id,
       MAX(CASE WHEN readings > 0 THEN task_id END) AS readings_task_id
  FROM named
 GROUP BY COALESCE(host_id, 'file ' || file_id), life,
          CASE WHEN life IS NULL THEN task_id END;

-- @version 2
-- One row per collector work unit (output file): its process starts
-- (restarts), cycles, tasks and newly arrived work units.
CREATE INDEX cycles_by_file ON cycles (file_id);
CREATE INDEX new_wu_by_file ON new_wu (file_id);
CREATE INDEX problems_by_file ON problems (file_id);
CREATE VIEW work_units AS
SELECT f.file_id,
       f.host_id,
       f.path,
       (SELECT count(*) FROM processes p WHERE p.file_id = f.file_id) AS processes,
       max(0, (SELECT count(*) FROM processes p WHERE p.file_id = f.file_id) - 1) AS restarts,
       (SELECT max(planned_cycles) FROM processes p WHERE p.file_id = f.file_id) AS planned_cycles,
       (SELECT count(*) FROM cycles c WHERE c.file_id = f.file_id) AS cycles,
       (SELECT min(start_time) FROM cycles c WHERE c.file_id = f.file_id) AS first_cycle_start,
       (SELECT max(start_time) FROM cycles c WHERE c.file_id = f.file_id) AS last_cycle_start,
       (SELECT count(*) FROM tasks t WHERE t.file_id = f.file_id) AS tasks,
       (SELECT count(*) FROM tasks t WHERE t.file_id = f.file_id
                                       AND t.completed IS NOT NULL) AS completed,
       (SELECT coalesce(sum(count), 0) FROM new_wu n WHERE n.file_id = f.file_id) AS new_work_units,
       f.problems
  FROM files f;
