-- The baseline: creates the schema on an empty database and brings an older one up to date.
--
-- The migration runner applies this file again whenever its bytes change, and an operator may feed
-- it to psql, so every statement must be safe to repeat. A column that an older database may lack
-- is declared in the ALTER TABLE that follows its table.

-- A blocked statement fails with 55P03, which the runner retries, instead of stalling its table.
SET lock_timeout = '10s';
SET statement_timeout = '5min';

CREATE EXTENSION IF NOT EXISTS vector;

--
-- Repositories and skills
--

-- The gitea_* columns serve every provider. For 'local', gitea_url is the folder on this host.
CREATE TABLE IF NOT EXISTS repos (
  id                   SERIAL PRIMARY KEY,
  name                 VARCHAR(128) NOT NULL UNIQUE,
  gitea_url            VARCHAR(512) NOT NULL,
  gitea_owner          VARCHAR(128) NOT NULL,
  gitea_repo           VARCHAR(128) NOT NULL,
  clone_url            VARCHAR(512) NOT NULL,
  default_branch       VARCHAR(64) DEFAULT 'main',
  build_cmd            TEXT DEFAULT '',
  test_cmd             TEXT DEFAULT '',
  lint_cmd             TEXT DEFAULT '',
  pre_cmd              TEXT DEFAULT '',
  claude_model         VARCHAR(64) DEFAULT 'sonnet',
  claude_allowed_tools TEXT DEFAULT 'Read,Write,Edit,Glob,Grep,Bash',
  max_retries          INT DEFAULT 2,
  timeout_minutes      INT DEFAULT 60,
  claude_md_path       VARCHAR(256) DEFAULT 'CLAUDE.md',
  gitea_token          VARCHAR(256) DEFAULT '',
  active               BOOLEAN DEFAULT TRUE,
  created_at           TIMESTAMPTZ DEFAULT NOW(),
  updated_at           TIMESTAMPTZ DEFAULT NOW()
);
ALTER TABLE repos
  ADD COLUMN IF NOT EXISTS deploy_cmd          TEXT DEFAULT '',
  ADD COLUMN IF NOT EXISTS deploy_on_success   BOOLEAN NOT NULL DEFAULT FALSE,
  ADD COLUMN IF NOT EXISTS provider            VARCHAR(16) NOT NULL DEFAULT 'gitea',
  ADD COLUMN IF NOT EXISTS agent_vendor        VARCHAR(16) NOT NULL DEFAULT 'anthropic',
  ADD COLUMN IF NOT EXISTS allowed_secret_refs TEXT[] NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS dependent_repo_ids  INT[] NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS dependent_dirs      TEXT[] NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS skill_policy        JSONB NOT NULL DEFAULT '{"mode":"inherit"}';

-- A lease that gives one task a repository, or a granted folder ("dir:..."), to itself.
CREATE TABLE IF NOT EXISTS repo_locks (
  repo_name   VARCHAR(128) PRIMARY KEY,
  task_key    VARCHAR(64) NOT NULL,
  acquired_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  expires_at  TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_repo_locks_expires ON repo_locks (expires_at);

-- Skill libraries that the operator added. credential_ref is a vault reference, never a value.
CREATE TABLE IF NOT EXISTS skill_sources (
  id             SERIAL PRIMARY KEY,
  name           VARCHAR(64) NOT NULL UNIQUE,
  kind           VARCHAR(16) NOT NULL,
  location       TEXT NOT NULL,
  ref            TEXT NOT NULL DEFAULT '',
  pinned_sha     VARCHAR(64) NOT NULL DEFAULT '',
  exclude        TEXT[] NOT NULL DEFAULT '{deprecated}',
  enabled        BOOLEAN NOT NULL DEFAULT TRUE,
  priority       INT NOT NULL DEFAULT 100,
  last_synced_at TIMESTAMPTZ,
  last_error     TEXT NOT NULL DEFAULT '',
  created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE skill_sources
  ADD COLUMN IF NOT EXISTS config         JSONB NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS credential_ref TEXT NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS trust          VARCHAR(16) NOT NULL DEFAULT 'unverified',
  ADD COLUMN IF NOT EXISTS auto_update    BOOLEAN NOT NULL DEFAULT FALSE,
  DROP CONSTRAINT IF EXISTS skill_sources_kind_check,
  ADD CONSTRAINT skill_sources_kind_check
    CHECK (kind IN ('dir', 'git', 'archive', 'index', 'remote'));

-- The registry of skills. source_id is NULL for the built-in libraries.
CREATE TABLE IF NOT EXISTS skills (
  id             SERIAL PRIMARY KEY,
  name           VARCHAR(64) NOT NULL UNIQUE,
  description    TEXT NOT NULL DEFAULT '',
  path           VARCHAR(512) NOT NULL,
  domain         VARCHAR(16),
  version        VARCHAR(16) NOT NULL DEFAULT '1',
  enabled        BOOLEAN NOT NULL DEFAULT TRUE,
  eval_pass_rate NUMERIC(5,2),
  created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE skills
  ADD COLUMN IF NOT EXISTS body          TEXT NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS vendors       TEXT NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS parameters    JSONB NOT NULL DEFAULT '[]',
  ADD COLUMN IF NOT EXISTS git           BOOLEAN NOT NULL DEFAULT FALSE,
  ADD COLUMN IF NOT EXISTS user_invoked  BOOLEAN NOT NULL DEFAULT FALSE,
  ADD COLUMN IF NOT EXISTS argument_hint TEXT NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS meta          JSONB NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS source_id     INT REFERENCES skill_sources(id) ON DELETE CASCADE,
  ADD COLUMN IF NOT EXISTS rel_path      TEXT NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS eval_run_at   TIMESTAMPTZ,
  ADD COLUMN IF NOT EXISTS origin        JSONB NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS scan_status   VARCHAR(8) NOT NULL DEFAULT 'unknown',
  ADD COLUMN IF NOT EXISTS scan_report   JSONB NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS store_on_disk BOOLEAN NOT NULL DEFAULT TRUE,
  ALTER COLUMN path SET DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_skills_domain ON skills (domain);

-- Hints to turn a recurring kind of task into a skill, one per task signature.
CREATE TABLE IF NOT EXISTS skill_suggestions (
  signature  VARCHAR(40) PRIMARY KEY,
  status     VARCHAR(16) NOT NULL CHECK (status IN ('offered', 'dismissed', 'accepted')),
  task_ids   INT[] NOT NULL DEFAULT '{}',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

--
-- Tasks and their runs
--

-- The claude_* columns serve every vendor. The value sets are under "Guarded constraints".
CREATE TABLE IF NOT EXISTS tasks (
  id           SERIAL PRIMARY KEY,
  repo_id      INT REFERENCES repos(id) ON DELETE CASCADE,
  task_key     VARCHAR(64) NOT NULL,
  title        TEXT NOT NULL,
  description  TEXT,
  acceptance   TEXT,
  priority     INT NOT NULL DEFAULT 3,
  labels       TEXT[] DEFAULT '{}',
  mode         VARCHAR(16) DEFAULT 'autonomous',
  status       VARCHAR(24) NOT NULL DEFAULT 'pending',
  depends_on   INT[] DEFAULT '{}',
  queue_job_id VARCHAR(128),
  created_by   VARCHAR(136) DEFAULT 'ui',  -- the longest is "webhook:" and a trigger's name
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  UNIQUE (repo_id, task_key)
);
ALTER TABLE tasks
  ADD COLUMN IF NOT EXISTS task_type              VARCHAR(16) NOT NULL DEFAULT 'coding',
  ADD COLUMN IF NOT EXISTS skip_verify            BOOLEAN DEFAULT FALSE,
  ADD COLUMN IF NOT EXISTS claude_mode            VARCHAR(8) DEFAULT 'max',
  ADD COLUMN IF NOT EXISTS agent_vendor           VARCHAR(16) NOT NULL DEFAULT 'anthropic',
  ADD COLUMN IF NOT EXISTS claude_model           VARCHAR(64),
  ADD COLUMN IF NOT EXISTS backup_vendor          VARCHAR(16),
  ADD COLUMN IF NOT EXISTS backup_model           VARCHAR(64),
  ADD COLUMN IF NOT EXISTS max_turns              INT,
  ADD COLUMN IF NOT EXISTS is_continuation        BOOLEAN NOT NULL DEFAULT FALSE,
  ADD COLUMN IF NOT EXISTS max_cost_usd           NUMERIC(10,4),
  ADD COLUMN IF NOT EXISTS max_wall_seconds       INT,
  ADD COLUMN IF NOT EXISTS plan_approved_at       TIMESTAMPTZ,
  ADD COLUMN IF NOT EXISTS plan_rejected_at       TIMESTAMPTZ,
  ADD COLUMN IF NOT EXISTS git_flow               VARCHAR(16) DEFAULT 'branch',
  ADD COLUMN IF NOT EXISTS compacted_context      TEXT,
  ADD COLUMN IF NOT EXISTS compacted_at           TIMESTAMPTZ,
  ADD COLUMN IF NOT EXISTS compact_count          INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS abstain_reason         TEXT,
  ADD COLUMN IF NOT EXISTS reality_score          INT,
  ADD COLUMN IF NOT EXISTS skill_id               INT REFERENCES skills(id) ON DELETE SET NULL,
  ADD COLUMN IF NOT EXISTS skill_params           JSONB,
  ADD COLUMN IF NOT EXISTS skill_ids              INT[] NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS skills_catalog         BOOLEAN NOT NULL DEFAULT TRUE,
  ADD COLUMN IF NOT EXISTS suspended_reason       TEXT,
  ADD COLUMN IF NOT EXISTS suspended_at           TIMESTAMPTZ,
  ADD COLUMN IF NOT EXISTS secret_refs            TEXT[] NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS environment            VARCHAR(32) NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS post_success_script_id INT REFERENCES tasks(id) ON DELETE SET NULL,
  ADD COLUMN IF NOT EXISTS post_success_action    JSONB,
  ADD COLUMN IF NOT EXISTS review_loop            BOOLEAN NOT NULL DEFAULT FALSE,
  ADD COLUMN IF NOT EXISTS review_vendor          VARCHAR(32),
  ADD COLUMN IF NOT EXISTS review_model           VARCHAR(64),
  ADD COLUMN IF NOT EXISTS review_max_rounds      INT NOT NULL DEFAULT 1
                                                  CHECK (review_max_rounds BETWEEN 1 AND 10),
  ADD COLUMN IF NOT EXISTS mcp_mode               VARCHAR(8) NOT NULL DEFAULT 'repo'
                                                  CHECK (mcp_mode IN ('repo', 'none')),
  ADD COLUMN IF NOT EXISTS input_artifacts        JSONB;

-- The trailing id lets the task list read a page, newest first, under each of its filters.
CREATE INDEX IF NOT EXISTS idx_tasks_repo_status ON tasks (repo_id, status, id);
CREATE INDEX IF NOT EXISTS idx_tasks_repo ON tasks (repo_id, id);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks (status, id);
CREATE INDEX IF NOT EXISTS idx_tasks_key ON tasks (task_key, id);
CREATE INDEX IF NOT EXISTS idx_tasks_key_upper ON tasks (upper(task_key));
CREATE INDEX IF NOT EXISTS idx_tasks_priority ON tasks (priority);
CREATE INDEX IF NOT EXISTS idx_tasks_agent_vendor ON tasks (agent_vendor);
CREATE INDEX IF NOT EXISTS idx_tasks_created_by ON tasks (created_by);
CREATE INDEX IF NOT EXISTS idx_tasks_plan_pending ON tasks (id)
  WHERE mode = 'interactive' AND status = 'running'
    AND plan_approved_at IS NULL AND plan_rejected_at IS NULL;

-- One row per attempt of a task.
CREATE TABLE IF NOT EXISTS task_runs (
  id            SERIAL PRIMARY KEY,
  task_id       INT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  attempt       INT NOT NULL DEFAULT 1,
  session_id    VARCHAR(128),
  branch        VARCHAR(256),
  pr_url        VARCHAR(512),
  status        VARCHAR(16) NOT NULL DEFAULT 'started',
  started_at    TIMESTAMPTZ DEFAULT NOW(),
  finished_at   TIMESTAMPTZ,
  cost_usd      NUMERIC(10,4) DEFAULT 0,
  duration_ms   BIGINT DEFAULT 0,
  turns         INT DEFAULT 0,
  error_log     TEXT,
  claude_output TEXT,
  created_at    TIMESTAMPTZ DEFAULT NOW()
);
ALTER TABLE task_runs ADD COLUMN IF NOT EXISTS plan_json JSONB;
CREATE INDEX IF NOT EXISTS idx_task_runs_task ON task_runs (task_id, id DESC);
CREATE INDEX IF NOT EXISTS idx_task_runs_status ON task_runs (status);

-- Attempt numbers start again at 1 with every job, so only the id tells which run is the latest.
CREATE OR REPLACE VIEW task_latest_run AS
SELECT DISTINCT ON (task_id)
       task_id, id AS run_id, attempt, status, pr_url, cost_usd, duration_ms, turns, error_log,
       started_at, finished_at
FROM task_runs
ORDER BY task_id, id DESC;

-- The durable event stream of tasks and runs.
CREATE TABLE IF NOT EXISTS task_events (
  id         BIGSERIAL PRIMARY KEY,
  task_id    INT REFERENCES tasks(id) ON DELETE CASCADE,
  run_id     INT REFERENCES task_runs(id) ON DELETE CASCADE,
  event_type VARCHAR(32) NOT NULL,
  payload    JSONB NOT NULL DEFAULT '{}',
  created_at TIMESTAMPTZ DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_task_events_task_id ON task_events (task_id);
CREATE INDEX IF NOT EXISTS idx_task_events_created ON task_events (created_at);
CREATE INDEX IF NOT EXISTS idx_task_events_run_id ON task_events (run_id);

-- Messages between tasks and the operator. One without to_task_id waits for a task with its key.
CREATE TABLE IF NOT EXISTS task_messages (
  id            BIGSERIAL PRIMARY KEY,
  from_task_id  INT REFERENCES tasks(id) ON DELETE SET NULL,
  to_task_id    INT REFERENCES tasks(id) ON DELETE CASCADE,
  to_task_key   VARCHAR(64) NOT NULL,
  from_task_key VARCHAR(64),
  kind          VARCHAR(16) NOT NULL DEFAULT 'note',
  subject       VARCHAR(256),
  body          TEXT NOT NULL,
  payload       JSONB NOT NULL DEFAULT '{}',
  read_at       TIMESTAMPTZ,
  created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_task_messages_to_unread ON task_messages (to_task_id, created_at)
  WHERE read_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_task_messages_from ON task_messages (from_task_id);
CREATE INDEX IF NOT EXISTS idx_task_messages_to_key ON task_messages (to_task_key);
CREATE INDEX IF NOT EXISTS idx_task_messages_from_key ON task_messages (from_task_key);

-- What the review loop found, one row per finding and round. action is NULL while it is open.
CREATE TABLE IF NOT EXISTS review_findings (
  id             BIGSERIAL PRIMARY KEY,
  task_id        INT REFERENCES tasks(id) ON DELETE CASCADE,
  run_id         INT REFERENCES task_runs(id) ON DELETE SET NULL,
  round          INT NOT NULL,
  finding_id     TEXT NOT NULL DEFAULT '',
  fingerprint    TEXT NOT NULL,
  path           TEXT NOT NULL DEFAULT '',
  line           INT,
  severity       TEXT NOT NULL CHECK (severity IN ('blocking', 'minor')),
  title          TEXT NOT NULL,
  body           TEXT NOT NULL DEFAULT '',
  action         TEXT,
  reply          TEXT,
  reviewer_model TEXT NOT NULL DEFAULT '',
  created_at     TIMESTAMPTZ DEFAULT NOW()
);
ALTER TABLE review_findings
  ADD COLUMN IF NOT EXISTS line_end   INT,
  ADD COLUMN IF NOT EXISTS category   TEXT NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS evidence   TEXT NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS confidence INT,
  ADD COLUMN IF NOT EXISTS suggestion TEXT NOT NULL DEFAULT '',
  DROP CONSTRAINT IF EXISTS review_findings_action_check,
  ADD CONSTRAINT review_findings_action_check
    CHECK (action IN ('fixed', 'declined', 'dropped', 'filtered'));
CREATE INDEX IF NOT EXISTS idx_review_findings_task_round ON review_findings (task_id, round);

-- The ledger of skill use. skill_name keeps the history of a deleted skill readable.
CREATE TABLE IF NOT EXISTS skill_invocations (
  id           BIGSERIAL PRIMARY KEY,
  task_id      INT REFERENCES tasks(id) ON DELETE CASCADE,
  run_id       INT REFERENCES task_runs(id) ON DELETE SET NULL,
  skill_id     INT REFERENCES skills(id) ON DELETE SET NULL,
  skill_name   VARCHAR(64) NOT NULL,
  skill_sha256 VARCHAR(64) NOT NULL DEFAULT '',
  source       VARCHAR(16) NOT NULL CHECK (source IN ('called', 'attached', 'dependency', 'auto')),
  vendor       VARCHAR(16) NOT NULL DEFAULT '',
  model        TEXT NOT NULL DEFAULT '',
  outcome      VARCHAR(16),
  tokens_total BIGINT,
  cost_usd     NUMERIC(10,4),
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_skill_invocations_name ON skill_invocations (skill_name, created_at);
CREATE INDEX IF NOT EXISTS idx_skill_invocations_task ON skill_invocations (task_id);

-- Counters per calendar day of the database server. The sums cover successful attempts only.
CREATE TABLE IF NOT EXISTS daily_stats (
  date              DATE PRIMARY KEY,
  completed         INT DEFAULT 0,
  failed            INT DEFAULT 0,
  cost_usd          NUMERIC(10,4) DEFAULT 0,
  total_duration_ms BIGINT DEFAULT 0,
  total_turns       INT DEFAULT 0
);

--
-- Settings and secrets
--

-- Operator settings that change at run time.
CREATE TABLE IF NOT EXISTS settings (
  key        VARCHAR(64) PRIMARY KEY,
  value      JSONB NOT NULL,
  updated_at TIMESTAMPTZ DEFAULT NOW()
);
INSERT INTO settings (key, value) VALUES
  ('mode', '"autonomous"'),
  ('paused', 'false'),
  ('max_concurrent_agents', '2'),
  ('auto_enqueue', 'false'),
  ('default_model', '""'),
  ('notifications_enabled', 'true'),
  ('system_llm_vendor', '"anthropic"'),
  ('system_llm_model', '"claude-sonnet-latest"'),
  ('reality_abstain_threshold', '0'),    -- 0 is off; 40 blocks tasks that score below 40 of 100
  ('memory_decay_half_life_days', '0'),  -- 0 is off; 90 halves a memory's score every 90 days
  ('memory_archive_days', '0'),          -- 0 turns the archive sweep off
  ('memory_iterative_recall', 'false'),  -- true lets the system LLM plan a multi-hop recall
  ('memory_feedback_ranking', 'true'),
  ('memory_failure_lessons', 'true'),
  ('memory_lint_enabled', 'true'),
  ('memory_lint_duplicate_similarity', '0.95'),
  ('memory_lint_stale_days', '120'),
  ('side_effect_gate', 'false')
ON CONFLICT (key) DO NOTHING;

-- The vault's database tier. value_enc is a sealed envelope.
CREATE TABLE IF NOT EXISTS vault_secrets (
  id           SERIAL PRIMARY KEY,
  ref          VARCHAR(256) NOT NULL UNIQUE,
  scope        VARCHAR(64) NOT NULL DEFAULT 'global',
  name         VARCHAR(128) NOT NULL,
  environment  VARCHAR(32) NOT NULL DEFAULT '',
  value_enc    TEXT NOT NULL,
  key_version  INT NOT NULL DEFAULT 1,
  fingerprint  VARCHAR(16) NOT NULL DEFAULT '',
  metadata     JSONB NOT NULL DEFAULT '{}',
  created_by   VARCHAR(64) NOT NULL DEFAULT '',
  last_read_at TIMESTAMPTZ,
  read_count   INT NOT NULL DEFAULT 0,
  rotated_at   TIMESTAMPTZ,
  created_at   TIMESTAMPTZ DEFAULT NOW(),
  updated_at   TIMESTAMPTZ DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_vault_scope_name ON vault_secrets (scope, environment, name);
CREATE INDEX IF NOT EXISTS idx_vault_scope ON vault_secrets (scope);

-- Who did what with a secret. detail never holds a value.
CREATE TABLE IF NOT EXISTS vault_audit (
  id         BIGSERIAL PRIMARY KEY,
  ref        VARCHAR(256) NOT NULL,
  action     VARCHAR(16) NOT NULL,  -- create, rotate, delete, read, rewrap or render
  actor      VARCHAR(64) NOT NULL DEFAULT '',
  detail     JSONB NOT NULL DEFAULT '{}',
  created_at TIMESTAMPTZ DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_vault_audit_ref ON vault_audit (ref, created_at DESC);

--
-- The job queue, in the PgQueuer layout, and schedules
--

DO $$
BEGIN
  CREATE TYPE pgqueuer_status AS ENUM
    ('queued', 'picked', 'successful', 'exception', 'canceled', 'deleted');
EXCEPTION WHEN duplicate_object THEN
  NULL;
END $$;

-- A task's job is found by the start of its payload, which is always {"taskId":N, without blanks.
CREATE TABLE IF NOT EXISTS pgqueuer (
  id               SERIAL PRIMARY KEY,
  priority         INT NOT NULL,
  queue_manager_id UUID,
  created          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  heartbeat        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  execute_after    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  status           pgqueuer_status NOT NULL,
  entrypoint       TEXT NOT NULL,
  dedupe_key       TEXT,
  payload          BYTEA,
  headers          JSONB
);
CREATE INDEX IF NOT EXISTS pgqueuer_priority_id_id1_idx ON pgqueuer (priority ASC, id DESC)
  INCLUDE (id) WHERE status = 'queued';
CREATE INDEX IF NOT EXISTS pgqueuer_updated_id_id1_idx ON pgqueuer (updated ASC, id DESC)
  INCLUDE (id) WHERE status = 'picked';
CREATE INDEX IF NOT EXISTS pgqueuer_queue_manager_id_idx ON pgqueuer (queue_manager_id)
  WHERE queue_manager_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS pgqueuer_unique_dedupe_key ON pgqueuer (dedupe_key)
  WHERE status IN ('queued', 'picked') AND dedupe_key IS NOT NULL;

-- One row per claim and one per finished job.
CREATE TABLE IF NOT EXISTS pgqueuer_log (
  id         BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  created    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  job_id     BIGINT NOT NULL,
  status     pgqueuer_status NOT NULL,
  priority   INT NOT NULL,
  entrypoint TEXT NOT NULL,
  traceback  JSONB,
  aggregated BOOLEAN DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS pgqueuer_log_not_aggregated ON pgqueuer_log ((1)) WHERE NOT aggregated;
CREATE INDEX IF NOT EXISTS pgqueuer_log_created ON pgqueuer_log (created);
CREATE INDEX IF NOT EXISTS pgqueuer_log_status ON pgqueuer_log (status);
CREATE INDEX IF NOT EXISTS pgqueuer_log_job_id_status ON pgqueuer_log (job_id, created DESC);

-- These two complete the layout. No program of ours uses them.
CREATE TABLE IF NOT EXISTS pgqueuer_statistics (
  id         SERIAL PRIMARY KEY,
  created    TIMESTAMPTZ NOT NULL DEFAULT date_trunc('second', NOW()),
  count      BIGINT NOT NULL,
  priority   INT NOT NULL,
  status     pgqueuer_status NOT NULL,
  entrypoint TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS pgqueuer_statistics_unique_count ON pgqueuer_statistics
  (priority, date_trunc('second', created AT TIME ZONE 'UTC'), status, entrypoint);

CREATE TABLE IF NOT EXISTS pgqueuer_schedules (
  id         SERIAL PRIMARY KEY,
  expression TEXT NOT NULL,
  entrypoint TEXT NOT NULL,
  heartbeat  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  created    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  next_run   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_run   TIMESTAMPTZ,
  status     pgqueuer_status DEFAULT 'queued',
  UNIQUE (expression, entrypoint)
);

-- Flags of the worker that outlive a restart: 'paused' and 'telegram_poll'.
CREATE TABLE IF NOT EXISTS worker_state (
  key        VARCHAR(64) PRIMARY KEY,
  value      JSONB NOT NULL DEFAULT '{}',
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- Each schedule runs one task again and again.
CREATE TABLE IF NOT EXISTS schedules (
  id          SERIAL PRIMARY KEY,
  name        VARCHAR(128) NOT NULL,
  cron_expr   VARCHAR(64) NOT NULL DEFAULT '@daily',
  enabled     BOOLEAN NOT NULL DEFAULT TRUE,
  last_run_at TIMESTAMPTZ,
  next_run_at TIMESTAMPTZ,
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE schedules
  ADD COLUMN IF NOT EXISTS timezone VARCHAR(64) NOT NULL DEFAULT 'UTC',
  ADD COLUMN IF NOT EXISTS task_id  INT REFERENCES tasks(id) ON DELETE CASCADE;
CREATE INDEX IF NOT EXISTS idx_schedules_enabled ON schedules (enabled) WHERE enabled;

-- One row per fire that reset its task.
CREATE TABLE IF NOT EXISTS schedule_runs (
  id          BIGSERIAL PRIMARY KEY,
  schedule_id INT NOT NULL REFERENCES schedules(id) ON DELETE CASCADE,
  task_id     INT REFERENCES tasks(id) ON DELETE CASCADE,
  fired_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  finished_at TIMESTAMPTZ,
  status      VARCHAR(16) NOT NULL DEFAULT 'running',
  result_dir  TEXT,
  summary     TEXT
);
CREATE INDEX IF NOT EXISTS idx_schedule_runs_schedule
  ON schedule_runs (schedule_id, fired_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_schedule_runs_open ON schedule_runs (task_id)
  WHERE finished_at IS NULL;

--
-- Backlog and decisions
--

-- The backlog tree. Rows with a node_type also form the goal graph. A node without a repo_id
-- belongs to the repository of its nearest ancestor that has one.
CREATE TABLE IF NOT EXISTS ideas (
  id         SERIAL PRIMARY KEY,
  parent_id  INT REFERENCES ideas(id) ON DELETE CASCADE,
  kind       VARCHAR(8) NOT NULL CHECK (kind IN ('folder', 'idea')),
  title      VARCHAR(256) NOT NULL,
  content    TEXT NOT NULL DEFAULT '',
  tasked     BOOLEAN NOT NULL DEFAULT FALSE,
  task_id    INT REFERENCES tasks(id) ON DELETE SET NULL,
  sort_order INT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE ideas
  ADD COLUMN IF NOT EXISTS repo_id         INT REFERENCES repos(id) ON DELETE SET NULL,
  ADD COLUMN IF NOT EXISTS node_type       VARCHAR(12),
  ADD COLUMN IF NOT EXISTS node_status     VARCHAR(12) NOT NULL DEFAULT 'draft',
  ADD COLUMN IF NOT EXISTS depth           INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS evaluator_score INT,
  ADD COLUMN IF NOT EXISTS expand_reason   TEXT,
  ADD COLUMN IF NOT EXISTS stop_reason     TEXT,
  ADD COLUMN IF NOT EXISTS rollup_summary  TEXT;
CREATE INDEX IF NOT EXISTS idx_ideas_parent ON ideas (parent_id);
CREATE INDEX IF NOT EXISTS idx_ideas_task ON ideas (task_id);
CREATE INDEX IF NOT EXISTS idx_ideas_node_status ON ideas (node_status) WHERE node_type IS NOT NULL;

-- Actions that wait for the operator's verdict, which is recorded in the same row.
CREATE TABLE IF NOT EXISTS decision_points (
  id              BIGSERIAL PRIMARY KEY,
  task_id         INT REFERENCES tasks(id) ON DELETE CASCADE,
  node_id         INT REFERENCES ideas(id) ON DELETE SET NULL,
  kind            VARCHAR(16) NOT NULL
                  CHECK (kind IN ('spend_money', 'send_message', 'publish', 'clinical', 'legal',
                                  'irreversible', 'ambiguous')),
  severity        VARCHAR(12) NOT NULL DEFAULT 'blocking'
                  CHECK (severity IN ('blocking', 'non_blocking')),
  payload         JSONB NOT NULL DEFAULT '{}',
  proposed_action TEXT,
  status          VARCHAR(12) NOT NULL DEFAULT 'open'
                  CHECK (status IN ('open', 'approved', 'rejected', 'edited', 'expired')),
  resume_token    VARCHAR(64),
  created_at      TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  resolved_at     TIMESTAMPTZ,
  resolved_by     VARCHAR(64)
);
CREATE INDEX IF NOT EXISTS idx_decision_points_open ON decision_points (task_id)
  WHERE status = 'open';
CREATE INDEX IF NOT EXISTS idx_decision_points_status ON decision_points (status, created_at);

--
-- Outside sources of work
--

-- Defaults that a new task can borrow.
CREATE TABLE IF NOT EXISTS task_templates (
  id            SERIAL PRIMARY KEY,
  name          VARCHAR(128) NOT NULL,
  description   TEXT,
  acceptance    TEXT,
  git_flow      VARCHAR(16) DEFAULT 'branch',
  claude_mode   VARCHAR(8) DEFAULT 'max',
  agent_vendor  VARCHAR(16) DEFAULT 'anthropic',
  claude_model  VARCHAR(64),
  backup_vendor VARCHAR(16),
  backup_model  VARCHAR(64),
  max_turns     INT,
  skip_verify   BOOLEAN DEFAULT FALSE,
  created_at    TIMESTAMPTZ DEFAULT NOW(),
  updated_at    TIMESTAMPTZ DEFAULT NOW()
);
ALTER TABLE task_templates
  ADD COLUMN IF NOT EXISTS task_type VARCHAR(16) NOT NULL DEFAULT 'coding',
  ADD COLUMN IF NOT EXISTS skill_id  INT REFERENCES skills(id) ON DELETE SET NULL;

-- Addresses that turn a delivery into a task.
CREATE TABLE IF NOT EXISTS webhook_triggers (
  id                   SERIAL PRIMARY KEY,
  token                VARCHAR(64) NOT NULL UNIQUE,
  name                 VARCHAR(128) NOT NULL,
  repo_id              INT NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  template_id          INT REFERENCES task_templates(id) ON DELETE SET NULL,
  secret               VARCHAR(128),
  title_template       TEXT DEFAULT 'Webhook: {{name}}',
  description_template TEXT DEFAULT '',
  task_key_prefix      VARCHAR(16) DEFAULT 'HOOK',
  priority             INT NOT NULL DEFAULT 3,
  enabled              BOOLEAN NOT NULL DEFAULT TRUE,
  last_fired_at        TIMESTAMPTZ,
  fire_count           INT NOT NULL DEFAULT 0,
  created_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at           TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE webhook_triggers ADD COLUMN IF NOT EXISTS mode VARCHAR(8) NOT NULL DEFAULT 'plan';
CREATE INDEX IF NOT EXISTS idx_webhook_triggers_repo ON webhook_triggers (repo_id);

-- Issue trackers whose items are imported as tasks or ideas.
CREATE TABLE IF NOT EXISTS integrations (
  id                   SERIAL PRIMARY KEY,
  kind                 VARCHAR(24) NOT NULL,
  name                 VARCHAR(128) NOT NULL,
  slug                 VARCHAR(64) NOT NULL UNIQUE,
  base_url             VARCHAR(512) NOT NULL,
  auth_kind            VARCHAR(24) NOT NULL DEFAULT 'pat',
  username             VARCHAR(256) NOT NULL DEFAULT '',
  token                VARCHAR(512),
  project              VARCHAR(128) NOT NULL DEFAULT '',
  query                TEXT NOT NULL DEFAULT '',
  assignee             VARCHAR(256) NOT NULL DEFAULT '',
  repo_id              INT REFERENCES repos(id) ON DELETE SET NULL,
  template_id          INT REFERENCES task_templates(id) ON DELETE SET NULL,
  task_type            VARCHAR(16) NOT NULL DEFAULT 'coding',
  task_key_prefix      VARCHAR(16) NOT NULL DEFAULT '',
  title_template       TEXT NOT NULL DEFAULT '{{key}}: {{title}}',
  description_template TEXT NOT NULL DEFAULT '',
  import_labels        BOOLEAN NOT NULL DEFAULT TRUE,
  max_items_per_sync   INT NOT NULL DEFAULT 50,
  update_pending       BOOLEAN NOT NULL DEFAULT TRUE,
  enabled              BOOLEAN NOT NULL DEFAULT TRUE,
  last_sync_at         TIMESTAMPTZ,
  last_sync_status     VARCHAR(16) NOT NULL DEFAULT '',
  last_sync_error      TEXT NOT NULL DEFAULT '',
  import_count         INT NOT NULL DEFAULT 0,
  created_at           TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at           TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE integrations
  ADD COLUMN IF NOT EXISTS target_type     VARCHAR(8) NOT NULL DEFAULT 'task',
  ADD COLUMN IF NOT EXISTS ideas_parent_id INT REFERENCES ideas(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_integrations_kind ON integrations (kind, enabled);

-- The history of an integration's syncs.
CREATE TABLE IF NOT EXISTS integration_syncs (
  id             SERIAL PRIMARY KEY,
  integration_id INT REFERENCES integrations(id) ON DELETE CASCADE,
  trigger        VARCHAR(16) NOT NULL,
  started_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  finished_at    TIMESTAMPTZ,
  fetched        INT NOT NULL DEFAULT 0,
  created        INT NOT NULL DEFAULT 0,
  updated        INT NOT NULL DEFAULT 0,
  skipped        INT NOT NULL DEFAULT 0,
  failed         INT NOT NULL DEFAULT 0,
  error          TEXT NOT NULL DEFAULT '',
  detail         JSONB NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_integration_syncs_integration
  ON integration_syncs (integration_id, started_at DESC);

-- Which tracker item became which task or idea. A row outlives its target, so no foreign key.
CREATE TABLE IF NOT EXISTS external_imports (
  id           SERIAL PRIMARY KEY,
  source       VARCHAR(89) NOT NULL,  -- an integration's kind, ":" and its slug
  external_id  VARCHAR(128) NOT NULL,
  external_rev VARCHAR(128) DEFAULT '',
  scope        VARCHAR(256) DEFAULT '',
  target_type  VARCHAR(64) NOT NULL,
  target_id    INT,
  title        VARCHAR(512) DEFAULT '',
  source_url   VARCHAR(1024) DEFAULT '',
  imported_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  UNIQUE (source, external_id, target_type)
);
ALTER TABLE external_imports
  ADD COLUMN IF NOT EXISTS integration_id INT REFERENCES integrations(id) ON DELETE SET NULL,
  ADD COLUMN IF NOT EXISTS external_key   VARCHAR(64) DEFAULT '',
  ADD COLUMN IF NOT EXISTS external_state VARCHAR(64) DEFAULT '',
  ADD COLUMN IF NOT EXISTS last_error     TEXT DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_external_imports_source ON external_imports (source, scope);
CREATE INDEX IF NOT EXISTS idx_external_imports_target ON external_imports (target_type, target_id);

--
-- MCP servers
--

-- The registry. headers and env map names to vault references; no vendors means every vendor.
CREATE TABLE IF NOT EXISTS mcp_servers (
  id                    SERIAL PRIMARY KEY,
  name                  VARCHAR(32) NOT NULL UNIQUE CHECK (name ~ '^[a-z0-9_]{1,32}$'),
  display_name          VARCHAR(128) NOT NULL DEFAULT '',
  preset                VARCHAR(32) NOT NULL DEFAULT 'custom',
  transport             VARCHAR(8) NOT NULL CHECK (transport IN ('stdio', 'http')),
  command               TEXT NOT NULL DEFAULT '',
  args                  TEXT[] NOT NULL DEFAULT '{}',
  url                   TEXT NOT NULL DEFAULT '',
  headers               JSONB NOT NULL DEFAULT '{}',
  env                   JSONB NOT NULL DEFAULT '{}',
  enabled               BOOLEAN NOT NULL DEFAULT TRUE,
  review_status         VARCHAR(16) NOT NULL DEFAULT 'pending'
                        CHECK (review_status IN ('pending', 'approved', 'drift')),
  approved_tools_sha256 VARCHAR(64) NOT NULL DEFAULT '',
  approved_tools        JSONB NOT NULL DEFAULT '{}',
  approved_at           TIMESTAMPTZ,
  approved_by           VARCHAR(64) NOT NULL DEFAULT '',
  last_discovery_at     TIMESTAMPTZ,
  last_discovery_error  TEXT NOT NULL DEFAULT '',
  created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE mcp_servers
  ADD COLUMN IF NOT EXISTS vendors    TEXT[] NOT NULL DEFAULT '{}',
  ADD COLUMN IF NOT EXISTS held_tools JSONB NOT NULL DEFAULT '[]';

-- A server's tools as last discovered, each with the operator's policy.
CREATE TABLE IF NOT EXISTS mcp_server_tools (
  server_id           INT NOT NULL REFERENCES mcp_servers(id) ON DELETE CASCADE,
  tool_name           VARCHAR(128) NOT NULL,
  description         TEXT NOT NULL DEFAULT '',
  annotations         JSONB NOT NULL DEFAULT '{}',
  input_schema_sha256 VARCHAR(64) NOT NULL DEFAULT '',
  class               VARCHAR(16) NOT NULL DEFAULT 'write',
  policy              VARCHAR(8) NOT NULL DEFAULT 'deny' CHECK (policy IN ('allow', 'deny')),
  updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (server_id, tool_name)
);
ALTER TABLE mcp_server_tools DROP CONSTRAINT IF EXISTS mcp_server_tools_class_check;
UPDATE mcp_server_tools SET class = 'writable' WHERE class = 'destructive';
ALTER TABLE mcp_server_tools ADD CONSTRAINT mcp_server_tools_class_check
  CHECK (class IN ('read', 'write', 'writable'));

-- Which repositories attach which servers.
CREATE TABLE IF NOT EXISTS repo_mcp_servers (
  repo_id    INT NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  server_id  INT NOT NULL REFERENCES mcp_servers(id) ON DELETE CASCADE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (repo_id, server_id)
);
CREATE INDEX IF NOT EXISTS idx_repo_mcp_servers_server ON repo_mcp_servers (server_id);

--
-- Peers and clients. Only the dashboard writes these tables.
--

-- Remote agents that may call in over A2A. A row is both the credential and its scope.
CREATE TABLE IF NOT EXISTS a2a_peers (
  id                    SERIAL PRIMARY KEY,
  name                  VARCHAR(128) NOT NULL,
  slug                  VARCHAR(64) NOT NULL UNIQUE,
  token_sha256          VARCHAR(64) NOT NULL UNIQUE,
  allowed_repo_ids      INT[] NOT NULL DEFAULT '{}',
  allowed_task_types    TEXT[] NOT NULL DEFAULT '{research}',
  require_plan_approval BOOLEAN NOT NULL DEFAULT TRUE,
  force_git_flow        VARCHAR(16) NOT NULL DEFAULT 'patch',
  max_cost_usd          NUMERIC(10,4),
  max_wall_seconds      INT,
  default_agent_vendor  VARCHAR(16) NOT NULL DEFAULT 'anthropic',
  default_model         VARCHAR(64),
  task_key_prefix       VARCHAR(16) NOT NULL DEFAULT 'A2A',
  priority              INT NOT NULL DEFAULT 3,
  daily_task_quota      INT NOT NULL DEFAULT 10,
  tasks_today           INT NOT NULL DEFAULT 0,
  quota_reset_on        DATE NOT NULL DEFAULT CURRENT_DATE,
  enabled               BOOLEAN NOT NULL DEFAULT TRUE,
  last_seen_at          TIMESTAMPTZ,
  call_count            BIGINT NOT NULL DEFAULT 0,
  task_count            BIGINT NOT NULL DEFAULT 0,
  created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE a2a_peers ADD COLUMN IF NOT EXISTS kind VARCHAR(16) NOT NULL DEFAULT 'external';
COMMENT ON COLUMN a2a_peers.kind IS
  'external: an untrusted agent, with restrictive defaults. '
  'crew: a paired instance of this system, allowed coding tasks and autonomous mode.';

-- Where a peer wants to hear of a task's progress.
CREATE TABLE IF NOT EXISTS a2a_push_configs (
  id          SERIAL PRIMARY KEY,
  config_id   VARCHAR(64) NOT NULL,
  peer_id     INT NOT NULL REFERENCES a2a_peers(id) ON DELETE CASCADE,
  task_id     INT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  url         VARCHAR(1024) NOT NULL,
  token       VARCHAR(256),
  auth_scheme VARCHAR(32),
  auth_secret VARCHAR(512),
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  UNIQUE (task_id, config_id)
);
CREATE INDEX IF NOT EXISTS idx_a2a_push_configs_task ON a2a_push_configs (task_id);

-- The other instances of the crew, each at the address of its dashboard.
CREATE TABLE IF NOT EXISTS workers (
  id           SERIAL PRIMARY KEY,
  name         VARCHAR(128) NOT NULL UNIQUE,
  address      VARCHAR(255) NOT NULL,
  port         INT NOT NULL DEFAULT 3200 CHECK (port BETWEEN 1 AND 65535),
  scheme       VARCHAR(8) NOT NULL DEFAULT 'http' CHECK (scheme IN ('http', 'https')),
  role         VARCHAR(16) NOT NULL DEFAULT 'worker' CHECK (role IN ('controller', 'worker')),
  notes        TEXT,
  enabled      BOOLEAN NOT NULL DEFAULT TRUE,
  a2a_token    TEXT,
  instance_id  VARCHAR(64),
  last_seen_at TIMESTAMPTZ,
  last_status  VARCHAR(16) CHECK (last_status IN ('online', 'degraded', 'offline')),
  last_error   TEXT,
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_workers_endpoint ON workers (scheme, address, port);
CREATE UNIQUE INDEX IF NOT EXISTS idx_workers_single_controller ON workers (role)
  WHERE role = 'controller';
CREATE INDEX IF NOT EXISTS idx_workers_instance_id ON workers (instance_id)
  WHERE instance_id IS NOT NULL;

-- Tokens of local clients such as editors. A token is looked up by public_id; its secret half is
-- compared with token_hash in constant time, never through an index.
CREATE TABLE IF NOT EXISTS client_tokens (
  id           BIGSERIAL PRIMARY KEY,
  public_id    VARCHAR(16) NOT NULL UNIQUE,
  name         VARCHAR(80) NOT NULL,
  token_hash   CHAR(64) NOT NULL,
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_used_at TIMESTAMPTZ,
  revoked_at   TIMESTAMPTZ
);

-- The tasks a token created, which are the only ones whose status it may read.
CREATE TABLE IF NOT EXISTS client_token_tasks (
  token_id BIGINT NOT NULL REFERENCES client_tokens(id) ON DELETE CASCADE,
  task_id  BIGINT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  PRIMARY KEY (token_id, task_id)
);
CREATE INDEX IF NOT EXISTS idx_client_token_tasks_task ON client_token_tasks (task_id);

CREATE TABLE IF NOT EXISTS client_token_audit (
  id         BIGSERIAL PRIMARY KEY,
  token_id   BIGINT REFERENCES client_tokens(id) ON DELETE SET NULL,
  action     VARCHAR(32) NOT NULL,
  task_id    BIGINT,
  address    VARCHAR(64),
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_client_token_audit_created ON client_token_audit (created_at);

--
-- The code and document corpus
--

-- The words of a text, and its paths and dotted names kept whole, which a stemmer would break up.
CREATE OR REPLACE FUNCTION corpus_identifier_terms(value TEXT) RETURNS TEXT[]
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
  WITH folded AS (SELECT lower(replace(value, chr(92), '/')) AS body)
  SELECT COALESCE(array_agg(DISTINCT term ORDER BY term), '{}')
  FROM (SELECT regexp_split_to_table(body, '[^[:alnum:]_]+') FROM folded
        UNION ALL
        SELECT btrim(regexp_split_to_table(body, '[^[:alnum:]_/.:{}-]+'), '.') FROM folded
       ) AS terms (term)
  WHERE term <> ''
$$;

-- One build of one repository's corpus of one kind.
CREATE TABLE IF NOT EXISTS corpus_generations (
  id                  BIGSERIAL PRIMARY KEY,
  repo_id             INT NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  kind                VARCHAR(8) NOT NULL,
  chunk_policy        TEXT NOT NULL,
  embedding_model     TEXT NOT NULL,
  embedding_version   TEXT NOT NULL,
  embedding_dimension INT NOT NULL CHECK (embedding_dimension >= 0),
  state               TEXT NOT NULL DEFAULT 'building'
                      CHECK (state IN ('building', 'complete', 'failed')),
  started_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  completed_at        TIMESTAMPTZ,
  source_revision     TEXT,
  files               INT NOT NULL DEFAULT 0,
  chunks              INT NOT NULL DEFAULT 0,
  embedded            INT NOT NULL DEFAULT 0,
  UNIQUE (repo_id, kind, id)
);

-- The generation that searches read. The foreign key keeps it from being deleted.
CREATE TABLE IF NOT EXISTS corpus_publications (
  repo_id       INT NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  kind          VARCHAR(8) NOT NULL,
  generation_id BIGINT NOT NULL,
  PRIMARY KEY (repo_id, kind),
  FOREIGN KEY (repo_id, kind, generation_id) REFERENCES corpus_generations(repo_id, kind, id)
);

CREATE TABLE IF NOT EXISTS corpus_generation_files (
  generation_id BIGINT NOT NULL REFERENCES corpus_generations(id) ON DELETE CASCADE,
  path          TEXT NOT NULL,
  file_sha      TEXT NOT NULL,
  PRIMARY KEY (generation_id, path)
);

-- The indexer makes a partition for each generation, whose CHECK fixes the embedding's dimension.
-- Vector searches are exact scans of one repository and kind, so embedding has no index.
CREATE TABLE IF NOT EXISTS corpus_generation_chunks (
  generation_id BIGINT NOT NULL REFERENCES corpus_generations(id) ON DELETE CASCADE,
  repo_id       INT NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  kind          VARCHAR(8) NOT NULL,
  path          TEXT NOT NULL,
  language      VARCHAR(24),
  chunk_idx     INT NOT NULL,
  content       TEXT NOT NULL,
  file_sha      TEXT NOT NULL,
  embedding     vector,
  evidence      JSONB NOT NULL,
  content_tsv   tsvector GENERATED ALWAYS AS (to_tsvector('english', content)) STORED,
  updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (generation_id, path, chunk_idx),
  FOREIGN KEY (repo_id, kind, generation_id) REFERENCES corpus_generations(repo_id, kind, id)
    ON DELETE CASCADE
) PARTITION BY LIST (generation_id);
ALTER TABLE corpus_generation_chunks
  ADD COLUMN IF NOT EXISTS identifier_terms TEXT[]
    GENERATED ALWAYS AS (corpus_identifier_terms(path || ' ' || content)) STORED;
CREATE INDEX IF NOT EXISTS idx_corpus_generation_tsv
  ON corpus_generation_chunks USING GIN (content_tsv);
CREATE INDEX IF NOT EXISTS idx_corpus_generation_identifiers
  ON corpus_generation_chunks USING GIN (identifier_terms);

-- Every file text and chunk ever indexed. They belong to no generation, so that a reference to
-- evidence still resolves after its generation is dropped.
CREATE TABLE IF NOT EXISTS corpus_documents (
  repo_id         INT NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  document_id     TEXT NOT NULL,
  source_revision TEXT NOT NULL,
  content         TEXT NOT NULL,
  PRIMARY KEY (repo_id, document_id, source_revision)
);

CREATE TABLE IF NOT EXISTS corpus_evidence (
  repo_id         INT NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  chunk_id        TEXT NOT NULL,
  source_revision TEXT NOT NULL,
  document_id     TEXT NOT NULL,
  evidence        JSONB NOT NULL,
  PRIMARY KEY (repo_id, chunk_id, source_revision),
  FOREIGN KEY (repo_id, document_id, source_revision)
    REFERENCES corpus_documents(repo_id, document_id, source_revision) ON DELETE CASCADE
);

-- The index from before generations. Searched until a repository and kind is first published.
CREATE TABLE IF NOT EXISTS corpus_chunks (
  id          BIGSERIAL PRIMARY KEY,
  repo_id     INT NOT NULL REFERENCES repos(id) ON DELETE CASCADE,
  kind        VARCHAR(8) NOT NULL,
  path        TEXT NOT NULL,
  language    VARCHAR(24),
  chunk_idx   INT NOT NULL DEFAULT 0,
  content     TEXT NOT NULL,
  file_sha    CHAR(64),
  embedding   vector(768),
  content_tsv tsvector GENERATED ALWAYS AS (to_tsvector('english', content)) STORED,
  updated_at  TIMESTAMPTZ DEFAULT NOW(),
  UNIQUE (repo_id, kind, path, chunk_idx)
);
ALTER TABLE corpus_chunks
  ADD COLUMN IF NOT EXISTS evidence JSONB,
  ADD COLUMN IF NOT EXISTS identifier_terms TEXT[]
    GENERATED ALWAYS AS (corpus_identifier_terms(path || ' ' || content)) STORED;
CREATE INDEX IF NOT EXISTS idx_corpus_repo_kind ON corpus_chunks (repo_id, kind);
CREATE INDEX IF NOT EXISTS idx_corpus_tsv ON corpus_chunks USING GIN (content_tsv);
CREATE INDEX IF NOT EXISTS idx_corpus_identifiers ON corpus_chunks USING GIN (identifier_terms);

-- The searchable chunks: the published generation, or the old index where there is none.
CREATE OR REPLACE VIEW corpus_search_lexical_chunks AS
SELECT c.repo_id, c.kind, c.path, c.language, c.chunk_idx, c.content, c.file_sha, c.embedding,
       c.evidence, c.content_tsv, c.updated_at, c.generation_id, c.identifier_terms
FROM corpus_generation_chunks c
JOIN corpus_publications p
  ON p.repo_id = c.repo_id AND p.kind = c.kind AND p.generation_id = c.generation_id
JOIN corpus_generations g ON g.id = p.generation_id AND g.state = 'complete'
UNION ALL
SELECT c.repo_id, c.kind, c.path, c.language, c.chunk_idx, c.content, c.file_sha::TEXT,
       c.embedding::vector, c.evidence, c.content_tsv, c.updated_at, 0::BIGINT, c.identifier_terms
FROM corpus_chunks c
WHERE NOT EXISTS (SELECT FROM corpus_publications p WHERE p.repo_id = c.repo_id AND p.kind = c.kind);

CREATE OR REPLACE VIEW corpus_search_chunks AS
SELECT repo_id, kind, path, language, chunk_idx, content, file_sha, embedding, evidence,
       content_tsv, updated_at, generation_id
FROM corpus_search_lexical_chunks;

--
-- Repository memory
--

CREATE OR REPLACE FUNCTION memory_canonical_key(value TEXT) RETURNS TEXT
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
  SELECT lower(btrim(regexp_replace(value, '[[:space:]]+', ' ', 'g')))
$$;

-- What is kept once per repository: the cached wake-up digest and the last lint report.
CREATE TABLE IF NOT EXISTS repo_memory (
  repo_id        INT PRIMARY KEY REFERENCES repos(id) ON DELETE CASCADE,
  embed_model    VARCHAR(80),
  wake_digest    TEXT,
  wake_digest_at TIMESTAMPTZ,
  topics         JSONB DEFAULT '[]',
  updated_at     TIMESTAMPTZ DEFAULT NOW()
);
ALTER TABLE repo_memory ADD COLUMN IF NOT EXISTS lint_report JSONB;

-- Memories of every kind: notes, facts, relationships, lessons and transcript chunks.
CREATE TABLE IF NOT EXISTS repo_memories (
  id               BIGSERIAL PRIMARY KEY,
  repo_id          INT REFERENCES repos(id) ON DELETE CASCADE,
  task_id          INT REFERENCES tasks(id) ON DELETE SET NULL,
  content          TEXT NOT NULL,
  memory_type      VARCHAR(32) NOT NULL DEFAULT 'note',
  topic            VARCHAR(120),
  metadata         JSONB NOT NULL DEFAULT '{}',
  embedding        vector(768),
  created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  archived_at      TIMESTAMPTZ,
  invalidated_at   TIMESTAMPTZ,
  superseded_by    BIGINT,
  recall_count     INT NOT NULL DEFAULT 0,
  last_recalled_at TIMESTAMPTZ,
  legacy_source    TEXT,
  legacy_id        BIGINT,
  content_tsv      tsvector GENERATED ALWAYS AS (to_tsvector('english', content)) STORED,
  UNIQUE (legacy_source, legacy_id)
);
ALTER TABLE repo_memories
  ADD COLUMN IF NOT EXISTS helpful_count     INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS not_helpful_count INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS flag              VARCHAR(16) CHECK (flag IN ('stale', 'wrong')),
  ADD COLUMN IF NOT EXISTS flag_reason       TEXT,
  ADD COLUMN IF NOT EXISTS flagged_at        TIMESTAMPTZ;
CREATE INDEX IF NOT EXISTS repo_memories_repo
  ON repo_memories (repo_id, memory_type, created_at DESC);
CREATE INDEX IF NOT EXISTS repo_memories_text ON repo_memories USING GIN (content_tsv);
CREATE UNIQUE INDEX IF NOT EXISTS repo_memories_transcripts
  ON repo_memories (repo_id, task_id, (metadata->>'chunk_id'))
  WHERE memory_type = 'transcript' AND metadata ? 'chunk_id';
CREATE INDEX IF NOT EXISTS repo_memories_task ON repo_memories (task_id) WHERE task_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS repo_memories_flagged ON repo_memories (repo_id) WHERE flag IS NOT NULL;

--
-- Artifacts and workflows
--

-- An early preview used the same names for another layout. Only it has artifact_revisions.
DO $$
BEGIN
  IF to_regclass('artifact_revisions') IS NULL THEN
    RETURN;
  END IF;
  DROP TABLE IF EXISTS artifact_gate_results, artifact_revisions, artifacts, workflows CASCADE;
  DROP FUNCTION IF EXISTS artifact_gate_results_immutable();
  ALTER TABLE tasks
    DROP COLUMN IF EXISTS workflow_slice,
    DROP COLUMN IF EXISTS workflow_phase,
    DROP COLUMN IF EXISTS workflow_id;
  ALTER TABLE repos DROP COLUMN IF EXISTS rulebook_path, DROP COLUMN IF EXISTS domain_type;
  UPDATE tasks SET input_artifacts = NULL WHERE input_artifacts IS NOT NULL;
  RAISE NOTICE 'artifacts/workflows: preview shape dropped';
END $$;

-- Files that tasks produced; sha256 names the blob. One blob can serve several rows, so deleting a
-- task only stamps deleted_at and leaves the blob to the purge. Hence no foreign key.
CREATE TABLE IF NOT EXISTS artifacts (
  id           BIGSERIAL PRIMARY KEY,
  task_id      BIGINT NOT NULL,
  repo_id      BIGINT,
  logical_path TEXT NOT NULL,
  kind         TEXT NOT NULL,
  title        TEXT NOT NULL DEFAULT '',
  "primary"    BOOLEAN NOT NULL DEFAULT FALSE,
  sha256       TEXT NOT NULL,
  size         BIGINT NOT NULL,
  content_type TEXT NOT NULL DEFAULT 'application/octet-stream',
  run_id       BIGINT,
  vendor       TEXT NOT NULL DEFAULT '',
  model        TEXT NOT NULL DEFAULT '',
  author       TEXT NOT NULL DEFAULT 'agent',
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  deleted_at   TIMESTAMPTZ,
  purged_at    TIMESTAMPTZ,
  UNIQUE (task_id, logical_path)
);
CREATE INDEX IF NOT EXISTS idx_artifacts_deleted ON artifacts (deleted_at)
  WHERE deleted_at IS NOT NULL AND purged_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_artifacts_sha ON artifacts (sha256);

-- Step lists from which workflows start. customized marks a built-in that the operator has saved.
CREATE TABLE IF NOT EXISTS workflow_templates (
  id          BIGSERIAL PRIMARY KEY,
  name        TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  builtin     BOOLEAN NOT NULL DEFAULT FALSE,
  steps       JSONB NOT NULL,
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE workflow_templates ADD COLUMN IF NOT EXISTS customized BOOLEAN NOT NULL DEFAULT FALSE;

INSERT INTO workflow_templates AS stored (name, description, builtin, steps) VALUES
('feature', 'Plan → Implement', TRUE, '[
  {"key": "plan", "label": "Plan", "kind": "light", "skill": "workflow-plan", "instructions": "",
   "output": {"kind": "plan", "file": "PLAN.md"}, "inputs": [],
   "contract": {"sections": ["Approach", "Order"], "front_matter": ["files_to_touch"],
                "word_cap": 600, "max_fence_lines": 15, "mermaid": []},
   "signoff": "if_option", "allowlist_from": ""},
  {"key": "implement", "label": "Implement", "kind": "coding", "skill": "", "instructions": "",
   "output": null, "inputs": ["plan"], "contract": null,
   "signoff": "never", "allowlist_from": "plan"}
]'),
('bugfix', 'Plan with a failing test → Implement', TRUE, '[
  {"key": "plan", "label": "Plan", "kind": "light", "skill": "workflow-plan",
   "instructions": "Its front matter must also declare `failing_test`: the test that reproduces the bug.",
   "output": {"kind": "plan", "file": "PLAN.md"}, "inputs": [],
   "contract": {"sections": ["Approach", "Order"],
                "front_matter": ["files_to_touch", "failing_test"],
                "word_cap": 600, "max_fence_lines": 15, "mermaid": []},
   "signoff": "if_option", "allowlist_from": ""},
  {"key": "implement", "label": "Implement", "kind": "coding", "skill": "", "instructions": "",
   "output": null, "inputs": ["plan"], "contract": null,
   "signoff": "never", "allowlist_from": "plan"}
]'),
('multi-review',
 'Code review by three agents at once → merged plan → Implement with one review round', TRUE, '[
  {"key": "review", "label": "Review", "kind": "light", "skill": "code-review",
   "instructions": "Review this repository with the code-review skill. The goal above gives the scope and details of the review (paths, the ref to review from, what to focus on); when it names no ref, review the code it names as it stands. Stay read-only. Write every finding to `REVIEW.md`: severity (blocking or minor), `file:line`, the problem and the fix you suggest.",
   "output": {"kind": "file", "file": "REVIEW.md"}, "inputs": [], "contract": null,
   "signoff": "never", "allowlist_from": "", "vendors": ["anthropic", "google", "openai"]},
  {"key": "merge", "label": "Merge findings", "kind": "light", "skill": "workflow-plan",
   "instructions": "Your pinned inputs are independent reviews of the same code. Merge them into one set of findings: drop duplicates, keep a finding only when you can confirm it in the code, and note how many reviews raised it. Then plan the fixes; `files_to_touch` lists every file they may change.",
   "output": {"kind": "plan", "file": "PLAN.md"}, "inputs": ["review"],
   "contract": {"sections": ["Approach", "Order"], "front_matter": ["files_to_touch"],
                "word_cap": 600, "max_fence_lines": 15, "mermaid": []},
   "signoff": "if_option", "allowlist_from": ""},
  {"key": "implement", "label": "Implement", "kind": "coding", "skill": "", "instructions": "",
   "output": null, "inputs": ["merge"], "contract": null,
   "signoff": "never", "allowlist_from": "merge", "review_rounds": 1}
]')
ON CONFLICT (name) DO UPDATE
SET description = EXCLUDED.description, builtin = TRUE, steps = EXCLUDED.steps, updated_at = NOW()
WHERE NOT stored.customized
  AND (stored.description, stored.builtin, stored.steps)
      IS DISTINCT FROM (EXCLUDED.description, TRUE, EXCLUDED.steps);

-- Started workflows. definition is a snapshot, so editing a template never changes one.
CREATE TABLE IF NOT EXISTS workflows (
  id            BIGSERIAL PRIMARY KEY,
  key           VARCHAR(48) NOT NULL UNIQUE,
  title         TEXT NOT NULL,
  description   TEXT NOT NULL DEFAULT '',
  repo_id       INT REFERENCES repos(id) ON DELETE CASCADE,
  template      TEXT NOT NULL,
  options       JSONB NOT NULL DEFAULT '{}',
  status        TEXT NOT NULL DEFAULT 'running'
                CHECK (status IN ('running', 'waiting', 'parked', 'paused', 'done', 'failed',
                                  'cancelled')),
  status_detail JSONB,
  created_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE workflows
  ADD COLUMN IF NOT EXISTS template_id BIGINT REFERENCES workflow_templates(id) ON DELETE SET NULL,
  ADD COLUMN IF NOT EXISTS definition  JSONB,
  ADD COLUMN IF NOT EXISTS state       JSONB NOT NULL DEFAULT '{}';
CREATE INDEX IF NOT EXISTS idx_workflows_status ON workflows (status);

-- Older workflows could name only a built-in template and carried no definition of their own.
DO $$
DECLARE
  stale NAME;
BEGIN
  FOR stale IN
    SELECT conname FROM pg_constraint
    WHERE conrelid = 'workflows'::regclass AND contype = 'c'
      AND pg_get_constraintdef(oid) LIKE '%template%'
  LOOP
    EXECUTE format('ALTER TABLE workflows DROP CONSTRAINT %I', stale);
  END LOOP;
END $$;
UPDATE workflows w SET definition = t.steps, template_id = t.id
FROM workflow_templates t
WHERE w.definition IS NULL AND t.builtin AND t.name = w.template;
ALTER TABLE workflows ALTER COLUMN definition SET NOT NULL;

ALTER TABLE tasks
  ADD COLUMN IF NOT EXISTS workflow_id    BIGINT REFERENCES workflows(id) ON DELETE SET NULL,
  ADD COLUMN IF NOT EXISTS workflow_phase TEXT;
CREATE INDEX IF NOT EXISTS idx_tasks_workflow ON tasks (workflow_id) WHERE workflow_id IS NOT NULL;

--
-- Triggers. The worker listens on ch_pgqueuer; the other channels serve the dashboard.
--

CREATE OR REPLACE FUNCTION notify_task_event() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  message TEXT := json_build_object(
    'id', NEW.id, 'task_id', NEW.task_id, 'run_id', NEW.run_id, 'event_type', NEW.event_type,
    'payload', NEW.payload, 'created_at', NEW.created_at);
BEGIN
  -- A notification of 8000 bytes would fail the insert. The listener then reads the row instead.
  IF octet_length(message) >= 7800 THEN
    message := json_build_object(
      'id', NEW.id, 'task_id', NEW.task_id, 'run_id', NEW.run_id, 'event_type', NEW.event_type,
      'payload_deferred', TRUE, 'created_at', NEW.created_at);
  END IF;
  PERFORM pg_notify('task_events', message);
  RETURN NEW;
END $$;

CREATE OR REPLACE FUNCTION notify_task_update() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF OLD.status IS DISTINCT FROM NEW.status THEN
    PERFORM pg_notify('task_updates', json_build_object(
      'task_id', NEW.id, 'old_status', OLD.status, 'new_status', NEW.status,
      'repo_id', NEW.repo_id, 'updated_at', NEW.updated_at)::TEXT);
  END IF;
  RETURN NEW;
END $$;

CREATE OR REPLACE FUNCTION notify_task_message() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('task_messages', json_build_object(
    'id', NEW.id, 'from_task_id', NEW.from_task_id, 'to_task_id', NEW.to_task_id,
    'to_task_key', NEW.to_task_key, 'from_task_key', NEW.from_task_key, 'kind', NEW.kind,
    'subject', NEW.subject, 'created_at', NEW.created_at)::TEXT);
  RETURN NEW;
END $$;

-- An UPDATE stays silent, so claims and heartbeats wake nobody.
CREATE OR REPLACE FUNCTION fn_pgqueuer_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'UPDATE' THEN
    PERFORM pg_notify('ch_pgqueuer', json_build_object(
      'channel', 'ch_pgqueuer', 'operation', lower(TG_OP), 'sent_at', NOW(),
      'table', TG_TABLE_NAME, 'type', 'table_changed_event')::TEXT);
  END IF;
  RETURN NULL;
END $$;

CREATE OR REPLACE FUNCTION ideas_touch_updated_at() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  NEW.updated_at := NOW();
  RETURN NEW;
END $$;

CREATE OR REPLACE FUNCTION artifacts_tombstone_task() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE artifacts SET deleted_at = NOW() WHERE task_id = OLD.id AND deleted_at IS NULL;
  RETURN OLD;
END $$;

-- A live trigger is kept, since dropping it would lock its table; a replay replaces its function.
DO $$
DECLARE
  t RECORD;
BEGIN
  FOR t IN
    SELECT * FROM (VALUES
      ('task_event_notify', 'task_events', 'AFTER INSERT', 'ROW', 'notify_task_event'),
      ('task_update_notify', 'tasks', 'AFTER UPDATE', 'ROW', 'notify_task_update'),
      ('task_message_notify', 'task_messages', 'AFTER INSERT', 'ROW', 'notify_task_message'),
      ('ideas_updated_at', 'ideas', 'BEFORE UPDATE', 'ROW', 'ideas_touch_updated_at'),
      ('tg_pgqueuer_changed', 'pgqueuer', 'AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE',
       'STATEMENT', 'fn_pgqueuer_changed')
    ) AS wanted (name, relation, timing, level, function)
    WHERE NOT EXISTS (SELECT FROM pg_trigger
                      WHERE tgrelid = wanted.relation::regclass AND tgname = wanted.name)
  LOOP
    EXECUTE format('CREATE TRIGGER %I %s ON %I FOR EACH %s EXECUTE FUNCTION %I()',
                   t.name, t.timing, t.relation, t.level, t.function);
  END LOOP;
END $$;

DROP TRIGGER IF EXISTS trg_artifacts_tombstone_task ON tasks;
CREATE TRIGGER trg_artifacts_tombstone_task AFTER DELETE ON tasks
  FOR EACH ROW EXECUTE FUNCTION artifacts_tombstone_task();

--
-- Upgrades of older installations. Each changes nothing where it is not needed.
--

DROP INDEX IF EXISTS idx_corpus_embedding, idx_a2a_peers_token, idx_webhook_triggers_token;

-- Features that no longer exist. A schedule once belonged to a project instead of a task.
ALTER TABLE schedules
  DROP COLUMN IF EXISTS project_id,
  DROP COLUMN IF EXISTS target_kind,
  DROP COLUMN IF EXISTS skill_id;
DELETE FROM schedules WHERE task_id IS NULL;
ALTER TABLE tasks DROP COLUMN IF EXISTS project_id, ALTER COLUMN backup_model DROP DEFAULT;
ALTER TABLE ideas DROP COLUMN IF EXISTS project_id;
DROP TABLE IF EXISTS projects CASCADE;
ALTER TABLE repos
  DROP COLUMN IF EXISTS confluence_url,
  DROP COLUMN IF EXISTS confluence_username,
  DROP COLUMN IF EXISTS confluence_token;
ALTER TABLE vault_secrets DROP COLUMN IF EXISTS kind;

-- Columns that used to be narrower.
DO $$
DECLARE
  c RECORD;
BEGIN
  FOR c IN
    SELECT wanted.* FROM (VALUES
      ('repos', 'claude_model', 64),
      ('tasks', 'claude_model', 64),
      ('tasks', 'backup_model', 64),
      ('task_templates', 'claude_model', 64),
      ('task_templates', 'backup_model', 64),
      ('tasks', 'created_by', 136),
      ('external_imports', 'source', 89),
      ('skill_sources', 'kind', 16),
      ('run_evals', 'source', 16)
    ) AS wanted (relation, name, width)
    JOIN information_schema.columns found
      ON found.table_schema = current_schema() AND found.table_name = wanted.relation
     AND found.column_name = wanted.name
    WHERE found.data_type = 'character varying' AND found.character_maximum_length < wanted.width
  LOOP
    EXECUTE format('ALTER TABLE %I ALTER COLUMN %I TYPE VARCHAR(%s)', c.relation, c.name, c.width);
  END LOOP;
END $$;

-- Repositories from before provider and agent_vendor. A self-hosted server is never guessed.
UPDATE repos SET provider = 'github'
WHERE provider <> 'github' AND clone_url ~* '^https?://([^/@]+@)?github\.com/';
UPDATE repos SET provider = 'azure'
WHERE provider NOT IN ('azure', 'local')
  AND clone_url ~* '^https?://([^/@]+@)?(dev\.azure\.com|[^/@]+\.visualstudio\.com)/';
UPDATE repos SET agent_vendor = 'google'
WHERE agent_vendor = 'anthropic' AND claude_model LIKE 'gemini-%';
UPDATE repos SET agent_vendor = 'openai'
WHERE agent_vendor = 'anthropic' AND claude_model LIKE 'gpt-%';

-- The vendor 'glm' is retired.
UPDATE repos SET agent_vendor = 'anthropic', claude_model = NULL WHERE agent_vendor = 'glm';
UPDATE tasks SET agent_vendor = 'anthropic', claude_model = NULL WHERE agent_vendor = 'glm';
UPDATE tasks SET backup_vendor = NULL, backup_model = NULL WHERE backup_vendor = 'glm';
UPDATE task_templates SET agent_vendor = 'anthropic', claude_model = NULL WHERE agent_vendor = 'glm';
UPDATE task_templates SET backup_vendor = NULL, backup_model = NULL WHERE backup_vendor = 'glm';
UPDATE a2a_peers SET default_agent_vendor = 'anthropic', default_model = NULL
WHERE default_agent_vendor = 'glm';
UPDATE settings SET value = '"anthropic"' WHERE key = 'system_llm_vendor' AND value #>> '{}' = 'glm';
UPDATE settings SET value = '"claude-sonnet-5"'
WHERE key = 'system_llm_model' AND value #>> '{}' LIKE 'glm-%';

-- Moves the former memory tables into repo_memories. Whatever table or column an installation
-- lacks is made first, so that one copy serves them all. It is a single block so that copying and
-- dropping stay atomic outside a transaction too.
DO $$
DECLARE
  legacy TEXT;
BEGIN
  FOREACH legacy IN ARRAY ARRAY['agent_memory', 'memory_facts', 'project_relationships'] LOOP
    EXECUTE format('CREATE TABLE IF NOT EXISTS %I (id BIGINT, repo_id INT)', legacy);
    EXECUTE format('ALTER TABLE %I
                      ADD COLUMN IF NOT EXISTS metadata       JSONB,
                      ADD COLUMN IF NOT EXISTS source_kind    TEXT,
                      ADD COLUMN IF NOT EXISTS verification   TEXT,
                      ADD COLUMN IF NOT EXISTS scope          TEXT,
                      ADD COLUMN IF NOT EXISTS admission      TEXT,
                      ADD COLUMN IF NOT EXISTS lifecycle      TEXT,
                      ADD COLUMN IF NOT EXISTS created_at     TIMESTAMPTZ,
                      ADD COLUMN IF NOT EXISTS invalidated_at TIMESTAMPTZ', legacy);
  END LOOP;
  FOREACH legacy IN ARRAY ARRAY['memory_evidence', 'memory_reviews'] LOOP
    EXECUTE format('CREATE TABLE IF NOT EXISTS %I (id BIGINT)', legacy);
    EXECUTE format('ALTER TABLE %I
                      ADD COLUMN IF NOT EXISTS memory_id       BIGINT,
                      ADD COLUMN IF NOT EXISTS fact_id         BIGINT,
                      ADD COLUMN IF NOT EXISTS relationship_id BIGINT', legacy);
  END LOOP;

  IF EXISTS (SELECT FROM pg_attribute
             WHERE attrelid = 'agent_memory'::regclass AND attname = 'embedding'
               AND atttypmod <> 768) THEN
    DROP INDEX IF EXISTS idx_agent_memory_embedding;
    ALTER TABLE agent_memory DROP COLUMN embedding;
    RAISE NOTICE 'agent_memory.embedding: reshaped to vector(768)';
  END IF;

  ALTER TABLE agent_memory
    ADD COLUMN IF NOT EXISTS task_id          INT,
    ADD COLUMN IF NOT EXISTS content          TEXT,
    ADD COLUMN IF NOT EXISTS memory_type      VARCHAR(32),
    ADD COLUMN IF NOT EXISTS topic            VARCHAR(120),
    ADD COLUMN IF NOT EXISTS embedding        vector(768),
    ADD COLUMN IF NOT EXISTS archived_at      TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS supersedes_id    BIGINT,
    ADD COLUMN IF NOT EXISTS recall_count     INT,
    ADD COLUMN IF NOT EXISTS last_recalled_at TIMESTAMPTZ;
  ALTER TABLE memory_facts
    ADD COLUMN IF NOT EXISTS source_task_id INT,
    ADD COLUMN IF NOT EXISTS subject        TEXT,
    ADD COLUMN IF NOT EXISTS predicate      TEXT,
    ADD COLUMN IF NOT EXISTS object         TEXT,
    ADD COLUMN IF NOT EXISTS topic          VARCHAR(120),
    ADD COLUMN IF NOT EXISTS embedding      vector(768),
    ADD COLUMN IF NOT EXISTS valid_from     TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS valid_until    TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS superseded_by  BIGINT;
  ALTER TABLE project_relationships
    ADD COLUMN IF NOT EXISTS source_task_id  INT,
    ADD COLUMN IF NOT EXISTS kind            TEXT,
    ADD COLUMN IF NOT EXISTS predicate       TEXT,
    ADD COLUMN IF NOT EXISTS object_key      TEXT,
    ADD COLUMN IF NOT EXISTS related_repo_id INT,
    ADD COLUMN IF NOT EXISTS valid_until     TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS superseded_by   BIGINT;

  INSERT INTO repo_memories (legacy_source, legacy_id, repo_id, task_id, content, memory_type,
                             topic, embedding, created_at, invalidated_at, recall_count,
                             last_recalled_at, metadata, archived_at)
  SELECT 'agent_memory', id, repo_id, task_id, content, COALESCE(memory_type, 'note'),
         topic, embedding, COALESCE(created_at, NOW()), invalidated_at, COALESCE(recall_count, 0),
         last_recalled_at,
         COALESCE(metadata, '{}') || jsonb_build_object(
           'legacy_lifecycle', lifecycle,
           'provenance', jsonb_build_object(
             'source_kind', source_kind, 'verification', verification, 'scope', scope)),
         COALESCE(archived_at,
                  CASE WHEN admission = 'rejected' OR supersedes_id IS NOT NULL THEN NOW() END)
  FROM agent_memory ORDER BY id
  ON CONFLICT DO NOTHING;

  INSERT INTO repo_memories (legacy_source, legacy_id, repo_id, task_id, content, memory_type,
                             topic, embedding, created_at, invalidated_at, metadata, archived_at)
  SELECT 'memory_facts', id, repo_id, source_task_id, concat_ws(' ', subject, predicate, object),
         'fact', topic, embedding, COALESCE(valid_from, NOW()), invalidated_at,
         COALESCE(metadata, '{}') || jsonb_build_object(
           'subject', subject, 'predicate', predicate, 'object', object,
           'legacy_lifecycle', lifecycle,
           'provenance', jsonb_build_object(
             'source_kind', source_kind, 'verification', verification, 'scope', scope)),
         COALESCE(valid_until,
                  CASE WHEN admission = 'rejected' OR superseded_by IS NOT NULL THEN NOW() END)
  FROM memory_facts ORDER BY id
  ON CONFLICT DO NOTHING;

  INSERT INTO repo_memories (legacy_source, legacy_id, repo_id, task_id, content, memory_type,
                             created_at, invalidated_at, metadata, archived_at)
  SELECT 'project_relationships', id, repo_id, source_task_id,
         concat_ws(' ', kind, predicate, COALESCE(object_key, 'repo ' || related_repo_id)),
         'relationship', COALESCE(created_at, NOW()), invalidated_at,
         COALESCE(metadata, '{}') || jsonb_build_object(
           'kind', kind, 'predicate', predicate, 'object_key', object_key,
           'related_repo_id', related_repo_id, 'legacy_lifecycle', lifecycle,
           'provenance', jsonb_build_object(
             'source_kind', source_kind, 'verification', verification, 'scope', scope)),
         COALESCE(valid_until, CASE WHEN superseded_by IS NOT NULL THEN NOW() END)
  FROM project_relationships ORDER BY id
  ON CONFLICT DO NOTHING;

  FOREACH legacy IN ARRAY ARRAY['evidence', 'reviews'] LOOP
    EXECUTE format($fold$
      UPDATE repo_memories m SET metadata = m.metadata || jsonb_build_object(%1$L, folded.entries)
      FROM (SELECT holder.source, holder.id, jsonb_agg(to_jsonb(entry) ORDER BY entry.id) AS entries
            FROM %2$I entry,
                 LATERAL (VALUES ('agent_memory', entry.memory_id),
                                 ('memory_facts', entry.fact_id),
                                 ('project_relationships', entry.relationship_id)
                         ) AS holder (source, id)
            GROUP BY holder.source, holder.id) AS folded
      WHERE m.legacy_source = folded.source AND m.legacy_id = folded.id AND NOT m.metadata ? %1$L
    $fold$, 'legacy_' || legacy, 'memory_' || legacy);
  END LOOP;

  DROP TABLE IF EXISTS memory_reviews, memory_evidence, memory_predicates, project_relationships,
                       memory_facts, agent_memory;
END $$;

-- Once every repository and kind in the old index is published, no search can reach its rows.
DO $$
BEGIN
  IF EXISTS (SELECT FROM corpus_chunks)
     AND NOT EXISTS (SELECT repo_id, kind FROM corpus_chunks
                     EXCEPT SELECT repo_id, kind FROM corpus_publications) THEN
    TRUNCATE corpus_chunks;
    RAISE NOTICE 'corpus_chunks: legacy rows truncated (every repo/kind is published)';
  END IF;
END $$;

--
-- Guarded constraints. Older rows may violate them, and a failure would roll back the whole file,
-- so each warns and goes on.
--

DO $$
DECLARE
  offending BIGINT;
  nullable  NAME;
BEGIN
  SELECT count(*) INTO offending FROM tasks
  WHERE status IS NULL OR created_at IS NULL OR updated_at IS NULL;
  IF offending > 0 THEN
    RAISE WARNING 'tasks: % row(s) with NULL status/created_at/updated_at - NOT NULL not applied',
                  offending;
  ELSE
    FOR nullable IN
      SELECT attname FROM pg_attribute
      WHERE attrelid = 'tasks'::regclass AND attname IN ('status', 'created_at', 'updated_at')
        AND NOT attnotnull
    LOOP
      EXECUTE format('ALTER TABLE tasks ALTER COLUMN %I SET NOT NULL', nullable);
    END LOOP;
  END IF;

  SELECT count(*) INTO offending FROM task_runs WHERE task_id IS NULL;
  IF offending > 0 THEN
    RAISE WARNING 'task_runs: % row(s) with NULL task_id - NOT NULL not applied', offending;
  ELSIF EXISTS (SELECT FROM pg_attribute
                WHERE attrelid = 'task_runs'::regclass AND attname = 'task_id'
                  AND NOT attnotnull) THEN
    ALTER TABLE task_runs ALTER COLUMN task_id SET NOT NULL;
  END IF;
END $$;

DO $$
DECLARE
  c RECORD;
BEGIN
  IF EXISTS (SELECT FROM pg_constraint
             WHERE conrelid = 'tasks'::regclass AND conname = 'tasks_task_type_chk'
               AND pg_get_constraintdef(oid) NOT LIKE '%''admin''%') THEN
    ALTER TABLE tasks DROP CONSTRAINT tasks_task_type_chk;
  END IF;

  FOR c IN
    SELECT wanted.*, found.oid IS NOT NULL AS present FROM (VALUES
      ('tasks', 'tasks_status_chk',
       $c$status IN ('pending', 'queued', 'running', 'verifying', 'done', 'failed', 'cancelled',
                     'blocked', 'test', 'retired')$c$),
      ('tasks', 'tasks_task_type_chk',
       $c$task_type IN ('coding', 'test', 'script', 'skill', 'research', 'admin')$c$),
      ('tasks', 'tasks_git_flow_chk', $c$git_flow IN ('branch', 'commit', 'patch', 'untracked')$c$),
      ('tasks', 'tasks_claude_mode_chk', $c$claude_mode IN ('api', 'max')$c$),
      ('tasks', 'tasks_mode_chk', $c$mode IN ('autonomous', 'interactive')$c$),
      ('repos', 'repos_agent_vendor_chk',
       $c$agent_vendor IN ('anthropic', 'google', 'openai', 'pi')$c$),
      ('webhook_triggers', 'webhook_triggers_mode_check', $c$mode IN ('plan', 'act')$c$),
      ('a2a_peers', 'a2a_peers_kind_check', $c$kind IN ('external', 'crew')$c$),
      ('corpus_generations', 'corpus_generations_kind_chk', $c$kind IN ('code', 'doc')$c$)
    ) AS wanted (relation, name, rule)
    LEFT JOIN pg_constraint found
      ON found.conrelid = wanted.relation::regclass AND found.conname = wanted.name
    WHERE found.convalidated IS NOT TRUE
  LOOP
    IF NOT c.present THEN
      EXECUTE format('ALTER TABLE %I ADD CONSTRAINT %I CHECK (%s) NOT VALID',
                     c.relation, c.name, c.rule);
    END IF;
    BEGIN
      EXECUTE format('ALTER TABLE %I VALIDATE CONSTRAINT %I', c.relation, c.name);
    EXCEPTION WHEN check_violation THEN
      RAISE WARNING '%: constraint % left NOT VALID (existing rows violate it): %',
                    c.relation, c.name, SQLERRM;
    END;
  END LOOP;
END $$;

-- A key names a branch and a log file in lower case, so keys must differ in more than case.
DO $$
DECLARE
  duplicates BIGINT;
BEGIN
  IF to_regclass('tasks_repo_key_ci_uidx') IS NOT NULL THEN
    RETURN;
  END IF;
  SELECT count(*) INTO duplicates
  FROM (SELECT FROM tasks GROUP BY COALESCE(repo_id, 0), upper(task_key) HAVING count(*) > 1) AS d;
  IF duplicates > 0 THEN
    RAISE WARNING
      'tasks: % case-insensitive duplicate task_key group(s) - tasks_repo_key_ci_uidx not created',
      duplicates;
  ELSE
    CREATE UNIQUE INDEX tasks_repo_key_ci_uidx ON tasks (COALESCE(repo_id, 0), upper(task_key));
  END IF;
END $$;

--
-- Storage. These tables are rewritten on a timer, so they are vacuumed early.
--

ALTER TABLE tasks SET (autovacuum_vacuum_scale_factor = 0.05);
ALTER TABLE pgqueuer SET (autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 20);
ALTER TABLE workers SET (autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 20);
ALTER TABLE corpus_publications
  SET (autovacuum_vacuum_scale_factor = 0.05, autovacuum_vacuum_threshold = 20);

-- The connection goes back to a pool.
RESET lock_timeout;
RESET statement_timeout;
