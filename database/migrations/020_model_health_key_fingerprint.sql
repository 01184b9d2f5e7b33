-- Which key a refusal of a model's key refused, as a fingerprint and never the key: a worker that starts with
-- another key under the same name ends the cool-down that the refusal began.
ALTER TABLE model_health ADD COLUMN IF NOT EXISTS key_fingerprint VARCHAR(16);
