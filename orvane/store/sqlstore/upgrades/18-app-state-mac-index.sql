-- v17 -> v18 (compatible with v8+): Find a record's MACs by its index
-- Applying a patch looks up, and deletes, the earlier MACs of each record it changes by index MAC;
-- the primary key puts the version before it, so each lookup read the whole collection.
CREATE INDEX orvane_app_state_mutation_macs_index ON orvane_app_state_mutation_macs (jid, name, index_mac, version);
