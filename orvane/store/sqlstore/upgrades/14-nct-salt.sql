-- v13 -> v14 (compatible with v8+): Add NCT salt table for cstoken derivation
CREATE TABLE orvane_nct_salt (
	our_jid TEXT,
	salt    bytea NOT NULL,

	PRIMARY KEY (our_jid),
	FOREIGN KEY (our_jid) REFERENCES orvane_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
