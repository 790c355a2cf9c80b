-- v5 -> v6: Add facebook_uuid column to device table
ALTER TABLE orvane_device ADD COLUMN facebook_uuid uuid;
