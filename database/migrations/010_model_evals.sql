-- Measurements of runs and the verdicts on them, by which models are compared.

ALTER TABLE tasks
  ADD COLUMN IF NOT EXISTS work_kind        VARCHAR(16),
  ADD COLUMN IF NOT EXISTS work_kind_source VARCHAR(12);

-- One row per attempt (role 'author') and one per review round (role 'reviewer', without a run).
CREATE TABLE IF NOT EXISTS run_metrics (
  id                BIGSERIAL PRIMARY KEY,
  task_id           INT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  run_id            INT REFERENCES task_runs(id) ON DELETE CASCADE,
  role              VARCHAR(8) NOT NULL CHECK (role IN ('author', 'reviewer')),
  review_round      INT,
  attempt           INT,
  step_index        SMALLINT,
  is_final          BOOLEAN NOT NULL DEFAULT FALSE,
  vendor            VARCHAR(16) NOT NULL,
  requested_model   VARCHAR(96) NOT NULL DEFAULT '',
  resolved_model    VARCHAR(96) NOT NULL DEFAULT '',
  model_source      VARCHAR(12),
  billing           VARCHAR(8),
  task_type         VARCHAR(16) NOT NULL,
  work_kind         VARCHAR(16),
  outcome           VARCHAR(16) NOT NULL
                    CHECK (outcome IN ('success', 'failed', 'cancelled', 'provider_error')),
  failure_class     VARCHAR(48),
  started_at        TIMESTAMPTZ,
  finished_at       TIMESTAMPTZ,
  wall_ms           BIGINT,
  turns             INT,
  tokens_in         BIGINT,
  tokens_out        BIGINT,
  cache_read        BIGINT,
  cache_write       BIGINT,
  charged_cost_usd  NUMERIC(10,4),
  notional_cost_usd NUMERIC(10,4),
  files_changed     INT,
  lines_added       INT,
  lines_deleted     INT,
  tool_calls        INT,
  tool_errors       INT,
  compactions       INT,
  verify_build      VARCHAR(8),
  verify_test       VARCHAR(8),
  verify_lint       VARCHAR(8),
  collector_version SMALLINT NOT NULL DEFAULT 1,
  backfilled        BOOLEAN NOT NULL DEFAULT FALSE,
  created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_run_metrics_author ON run_metrics (run_id)
  WHERE role = 'author';
CREATE UNIQUE INDEX IF NOT EXISTS uq_run_metrics_reviewer ON run_metrics (task_id, review_round)
  WHERE role = 'reviewer';
CREATE INDEX IF NOT EXISTS idx_run_metrics_task ON run_metrics (task_id);
CREATE INDEX IF NOT EXISTS idx_run_metrics_model
  ON run_metrics (vendor, resolved_model, finished_at);
CREATE INDEX IF NOT EXISTS idx_run_metrics_kind ON run_metrics (work_kind, finished_at);

-- One verdict per measured row, evaluation and version of that evaluation.
CREATE TABLE IF NOT EXISTS run_evals (
  id           BIGSERIAL PRIMARY KEY,
  metric_id    BIGINT NOT NULL REFERENCES run_metrics(id) ON DELETE CASCADE,
  eval_key     VARCHAR(48) NOT NULL,
  eval_version SMALLINT NOT NULL DEFAULT 1,
  verdict      VARCHAR(4) NOT NULL CHECK (verdict IN ('pass', 'fail', 'na')),
  score        NUMERIC(8,4),
  source       VARCHAR(16) NOT NULL
               CHECK (source IN ('deterministic', 'human', 'downstream', 'judge')),
  detail       JSONB NOT NULL DEFAULT '{}',
  created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  UNIQUE (metric_id, eval_key, eval_version)
);
CREATE INDEX IF NOT EXISTS idx_run_evals_key ON run_evals (eval_key, verdict);
