-- v16 -> v17 (compatible with v8+): Remember the last pre-key number given out per device
CREATE TABLE orvane_pre_key_counter (
	jid         TEXT PRIMARY KEY,
	last_key_id INTEGER NOT NULL CHECK ( last_key_id >= 0 AND last_key_id < 16777216 ),

	FOREIGN KEY (jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);

-- Numbers above the highest stored key may already have been handed out and consumed; nothing
-- older than this step recorded them, so the highest stored key is the best mark there is.
INSERT INTO orvane_pre_key_counter (jid, last_key_id)
	SELECT jid, MAX(key_id) FROM orvane_pre_keys
	WHERE jid IN (SELECT jid FROM orvane_device)
	GROUP BY jid;
