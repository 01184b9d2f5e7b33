-- The deliveries that a webhook's sender named by an id of its own, each with the task that it filed, so that
-- a delivery sent again after its answer was lost files nothing more. A row goes with its trigger or its task.
CREATE TABLE IF NOT EXISTS webhook_deliveries (
  trigger_id  INT NOT NULL REFERENCES webhook_triggers(id) ON DELETE CASCADE,
  delivery_id VARCHAR(255) NOT NULL,
  task_id     INT REFERENCES tasks(id) ON DELETE CASCADE,
  created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (trigger_id, delivery_id)
);
CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_task ON webhook_deliveries (task_id);
