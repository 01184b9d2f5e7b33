-- Moves the seeded default profile to a newer Pi model, unless the operator has edited it. The
-- steps keep their places, so a task's current_step still points where it did.

UPDATE model_rotation_profiles
SET steps = jsonb_set(steps, '{2,model}', '"zai-coding/glm-5.4"'), updated_at = NOW()
WHERE is_default AND steps = '[
  {"vendor": "anthropic", "model": "claude-opus-latest", "billing": "max"},
  {"vendor": "google", "model": "gemini-hydrogen-latest", "billing": "max"},
  {"vendor": "pi", "model": "zai-coding/glm-5.3", "billing": "api"}
]';
