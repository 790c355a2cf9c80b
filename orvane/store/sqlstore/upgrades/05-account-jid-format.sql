-- v4 -> v5: Update account JID format
UPDATE orvane_device SET jid=REPLACE(jid, '.0', '');
