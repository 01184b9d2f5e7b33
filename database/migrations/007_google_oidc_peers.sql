-- A2A peers that prove themselves with the OIDC token of a Google service account.

ALTER TABLE a2a_peers
  ADD COLUMN IF NOT EXISTS service_account_email VARCHAR(256),
  DROP CONSTRAINT IF EXISTS a2a_peers_kind_check,
  ADD CONSTRAINT a2a_peers_kind_check CHECK (kind IN ('external', 'crew', 'google_oidc'));
CREATE INDEX IF NOT EXISTS idx_a2a_peers_service_account ON a2a_peers (service_account_email);
