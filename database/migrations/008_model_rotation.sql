-- Model rotation: a task, template or repository names an ordered list of models to fall back
-- through, in place of one model and a backup.

-- steps is an array of {vendor, model, billing}. The dashboard validates it.
CREATE TABLE IF NOT EXISTS model_rotation_profiles (
  id         BIGSERIAL PRIMARY KEY,
  name       VARCHAR(80) NOT NULL UNIQUE,
  is_default BOOLEAN NOT NULL DEFAULT FALSE,
  steps      JSONB NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_rotation_default ON model_rotation_profiles (is_default)
  WHERE is_default;

ALTER TABLE tasks
  ADD COLUMN IF NOT EXISTS rotation_profile_id BIGINT
    REFERENCES model_rotation_profiles(id) ON DELETE RESTRICT,
  ADD COLUMN IF NOT EXISTS current_step SMALLINT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS quota_wait_s INT NOT NULL DEFAULT 0;
ALTER TABLE task_templates
  ADD COLUMN IF NOT EXISTS rotation_profile_id BIGINT
    REFERENCES model_rotation_profiles(id) ON DELETE RESTRICT;
ALTER TABLE repos
  ADD COLUMN IF NOT EXISTS rotation_profile_id BIGINT
    REFERENCES model_rotation_profiles(id) ON DELETE RESTRICT;
ALTER TABLE task_runs
  ADD COLUMN IF NOT EXISTS vendor     VARCHAR(16),
  ADD COLUMN IF NOT EXISTS model      VARCHAR(64),
  ADD COLUMN IF NOT EXISTS billing    VARCHAR(8),
  ADD COLUMN IF NOT EXISTS step_index SMALLINT;
CREATE INDEX IF NOT EXISTS idx_tasks_rotation_profile ON tasks (rotation_profile_id);
CREATE INDEX IF NOT EXISTS idx_task_templates_rotation_profile
  ON task_templates (rotation_profile_id);
CREATE INDEX IF NOT EXISTS idx_repos_rotation_profile ON repos (rotation_profile_id);

-- The cool-downs that all runs share. An expired one simply stops counting.
CREATE TABLE IF NOT EXISTS model_health (
  vendor        VARCHAR(16) NOT NULL,
  model         VARCHAR(64) NOT NULL,
  billing       VARCHAR(8) NOT NULL,
  cooling_until TIMESTAMPTZ,
  reason        VARCHAR(64),
  hits          INT NOT NULL DEFAULT 0,
  updated_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (vendor, model, billing)
);

INSERT INTO model_rotation_profiles (name, is_default, steps)
SELECT 'Default', TRUE, '[
  {"vendor": "anthropic", "model": "claude-opus-latest", "billing": "max"},
  {"vendor": "google", "model": "gemini-hydrogen-latest", "billing": "max"},
  {"vendor": "pi", "model": "zai-coding/glm-5.4", "billing": "api"}
]'
WHERE NOT EXISTS (SELECT FROM model_rotation_profiles WHERE is_default)
ON CONFLICT (name) DO NOTHING;

-- Gives each row without a profile one that says what its older columns said, or the default
-- where they said nothing. Finished tasks keep their columns as history.
DO $$
DECLARE
  default_models CONSTANT JSONB := '{"google": "gemini-hydrogen-latest", "openai": "gpt-latest",
                                     "pi": "zai-coding/glm-5.4"}';
  default_id CONSTANT BIGINT := (SELECT id FROM model_rotation_profiles WHERE is_default);
  choice       RECORD;
  chosen_steps JSONB;
  profile_id   BIGINT;
  profile_name TEXT;
BEGIN
  FOR choice IN
    SELECT relation, id,
           COALESCE(NULLIF(btrim(agent_vendor), ''), 'anthropic') AS vendor,
           NULLIF(btrim(claude_model), '') AS model,
           CASE lower(btrim(COALESCE(claude_mode, 'max'))) WHEN 'max' THEN 'max' ELSE 'api' END
             AS billing,
           NULLIF(btrim(backup_vendor), '') AS backup_vendor,
           NULLIF(btrim(backup_model), '') AS backup_model
    FROM (SELECT 'tasks' AS relation, id, agent_vendor, claude_model, claude_mode, backup_vendor,
                 backup_model
          FROM tasks
          WHERE rotation_profile_id IS NULL
            AND COALESCE(status, 'pending') NOT IN ('done', 'failed', 'cancelled', 'retired')
          UNION ALL
          SELECT 'task_templates', id, agent_vendor, claude_model, claude_mode, backup_vendor,
                 backup_model
          FROM task_templates WHERE rotation_profile_id IS NULL
          UNION ALL
          -- 'sonnet' is the column's default and means that nothing was chosen.
          SELECT 'repos', id, agent_vendor,
                 CASE WHEN (agent_vendor, claude_model) <> ('anthropic', 'sonnet')
                      THEN claude_model END,
                 'max', NULL, NULL
          FROM repos WHERE rotation_profile_id IS NULL) AS legacy
  LOOP
    profile_id := default_id;

    IF choice.model IS NOT NULL OR choice.backup_vendor IS NOT NULL THEN
      chosen_steps := jsonb_build_array(jsonb_build_object(
        'vendor', choice.vendor,
        'model', COALESCE(choice.model, default_models->>choice.vendor, 'claude-opus-latest'),
        'billing', CASE choice.vendor WHEN 'pi' THEN 'api' ELSE choice.billing END));
      IF choice.backup_vendor IS NOT NULL THEN
        chosen_steps := chosen_steps || jsonb_build_object(
          'vendor', choice.backup_vendor,
          'model', COALESCE(choice.backup_model, default_models->>choice.backup_vendor,
                            'claude-opus-latest'),
          'billing', CASE choice.backup_vendor WHEN 'pi' THEN 'api' WHEN 'google' THEN 'max'
                                               ELSE choice.billing END);
      END IF;

      SELECT id INTO profile_id FROM model_rotation_profiles
      WHERE steps = chosen_steps ORDER BY is_default DESC, id LIMIT 1;
      IF NOT FOUND THEN
        SELECT left('Migrated: ' || string_agg(concat(step->>'vendor', '/', step->>'model'), ' → '
                                               ORDER BY place), 80)
        INTO profile_name
        FROM jsonb_array_elements(chosen_steps) WITH ORDINALITY AS listed (step, place);
        IF EXISTS (SELECT FROM model_rotation_profiles WHERE name = profile_name) THEN
          profile_name := left(profile_name, 71) || ' #' || left(md5(chosen_steps::TEXT), 6);
        END IF;
        INSERT INTO model_rotation_profiles (name, steps) VALUES (profile_name, chosen_steps)
        RETURNING id INTO profile_id;
      END IF;
    END IF;

    -- A row that breaks a constraint which the baseline left NOT VALID cannot be updated at all.
    BEGIN
      EXECUTE format('UPDATE %I SET rotation_profile_id = $1 WHERE id = $2', choice.relation)
      USING profile_id, choice.id;
    EXCEPTION WHEN check_violation THEN
      RAISE WARNING '%: row % left without a rotation profile: %', choice.relation, choice.id, SQLERRM;
    END;
  END LOOP;
END $$;
