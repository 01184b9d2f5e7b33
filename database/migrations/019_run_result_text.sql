-- The agent's final answer of a run, as its program reported it. claude_output keeps all that the program
-- printed, which for most programs is a JSON event a line; a peer that asks for a task's answer gets this.
ALTER TABLE task_runs ADD COLUMN IF NOT EXISTS result_text TEXT;
