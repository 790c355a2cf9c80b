#include "orvane/binary/token/token.hpp"

#include <bit>
#include <cstring>

namespace orvane::binary::token {
namespace {

// Stands in for the one entry whose text is not known here (an access key of an outside service
// that the service's dictionary carries). The bytes are not valid UTF-8, so no real word can ever
// equal it and be encoded as this token by mistake.
constexpr std::string_view kUnknownAccessKey = "\xC0\x80unknown-dictionary-entry-2-62";

}  // namespace

constexpr std::array<std::string_view, 236> SingleByteTokens = {
    "",  // 0
    "xmlstreamstart",  // 1
    "xmlstreamend",  // 2
    "s.whatsapp.net",  // 3
    "type",  // 4
    "participant",  // 5
    "from",  // 6
    "receipt",  // 7
    "id",  // 8
    "notification",  // 9
    "disappearing_mode",  // 10
    "status",  // 11
    "jid",  // 12
    "broadcast",  // 13
    "user",  // 14
    "devices",  // 15
    "device_hash",  // 16
    "to",  // 17
    "offline",  // 18
    "message",  // 19
    "result",  // 20
    "class",  // 21
    "xmlns",  // 22
    "duration",  // 23
    "notify",  // 24
    "iq",  // 25
    "t",  // 26
    "ack",  // 27
    "g.us",  // 28
    "enc",  // 29
    "urn:xmpp:whatsapp:push",  // 30
    "presence",  // 31
    "config_value",  // 32
    "picture",  // 33
    "verified_name",  // 34
    "config_code",  // 35
    "key-index-list",  // 36
    "contact",  // 37
    "mediatype",  // 38
    "routing_info",  // 39
    "edge_routing",  // 40
    "get",  // 41
    "read",  // 42
    "urn:xmpp:ping",  // 43
    "fallback_hostname",  // 44
    "0",  // 45
    "chatstate",  // 46
    "business_hours_config",  // 47
    "unavailable",  // 48
    "download_buckets",  // 49
    "skmsg",  // 50
    "verified_level",  // 51
    "composing",  // 52
    "handshake",  // 53
    "device-list",  // 54
    "media",  // 55
    "text",  // 56
    "fallback_ip4",  // 57
    "media_conn",  // 58
    "device",  // 59
    "creation",  // 60
    "location",  // 61
    "config",  // 62
    "item",  // 63
    "fallback_ip6",  // 64
    "count",  // 65
    "w:profile:picture",  // 66
    "image",  // 67
    "business",  // 68
    "2",  // 69
    "hostname",  // 70
    "call-creator",  // 71
    "display_name",  // 72
    "relaylatency",  // 73
    "platform",  // 74
    "abprops",  // 75
    "success",  // 76
    "msg",  // 77
    "offline_preview",  // 78
    "prop",  // 79
    "key-index",  // 80
    "v",  // 81
    "day_of_week",  // 82
    "pkmsg",  // 83
    "version",  // 84
    "1",  // 85
    "ping",  // 86
    "w:p",  // 87
    "download",  // 88
    "video",  // 89
    "set",  // 90
    "specific_hours",  // 91
    "props",  // 92
    "primary",  // 93
    "unknown",  // 94
    "hash",  // 95
    "commerce_experience",  // 96
    "last",  // 97
    "subscribe",  // 98
    "max_buckets",  // 99
    "call",  // 100
    "profile",  // 101
    "member_since_text",  // 102
    "close_time",  // 103
    "call-id",  // 104
    "sticker",  // 105
    "mode",  // 106
    "participants",  // 107
    "value",  // 108
    "query",  // 109
    "profile_options",  // 110
    "open_time",  // 111
    "code",  // 112
    "list",  // 113
    "host",  // 114
    "ts",  // 115
    "contacts",  // 116
    "upload",  // 117
    "lid",  // 118
    "preview",  // 119
    "update",  // 120
    "usync",  // 121
    "w:stats",  // 122
    "delivery",  // 123
    "auth_ttl",  // 124
    "context",  // 125
    "fail",  // 126
    "cart_enabled",  // 127
    "appdata",  // 128
    "category",  // 129
    "atn",  // 130
    "direct_connection",  // 131
    "decrypt-fail",  // 132
    "relay_id",  // 133
    "mmg-fallback.whatsapp.net",  // 134
    "target",  // 135
    "available",  // 136
    "name",  // 137
    "last_id",  // 138
    "mmg.whatsapp.net",  // 139
    "categories",  // 140
    "401",  // 141
    "is_new",  // 142
    "index",  // 143
    "tctoken",  // 144
    "ip4",  // 145
    "token_id",  // 146
    "latency",  // 147
    "recipient",  // 148
    "edit",  // 149
    "ip6",  // 150
    "add",  // 151
    "thumbnail-document",  // 152
    "26",  // 153
    "paused",  // 154
    "true",  // 155
    "identity",  // 156
    "stream:error",  // 157
    "key",  // 158
    "sidelist",  // 159
    "background",  // 160
    "audio",  // 161
    "3",  // 162
    "thumbnail-image",  // 163
    "biz-cover-photo",  // 164
    "cat",  // 165
    "gcm",  // 166
    "thumbnail-video",  // 167
    "error",  // 168
    "auth",  // 169
    "deny",  // 170
    "serial",  // 171
    "in",  // 172
    "registration",  // 173
    "thumbnail-link",  // 174
    "remove",  // 175
    "00",  // 176
    "gif",  // 177
    "thumbnail-gif",  // 178
    "tag",  // 179
    "capability",  // 180
    "multicast",  // 181
    "item-not-found",  // 182
    "description",  // 183
    "business_hours",  // 184
    "config_expo_key",  // 185
    "md-app-state",  // 186
    "expiration",  // 187
    "fallback",  // 188
    "ttl",  // 189
    "300",  // 190
    "md-msg-hist",  // 191
    "device_orientation",  // 192
    "out",  // 193
    "w:m",  // 194
    "open_24h",  // 195
    "side_list",  // 196
    "token",  // 197
    "inactive",  // 198
    "01",  // 199
    "document",  // 200
    "te2",  // 201
    "played",  // 202
    "encrypt",  // 203
    "msgr",  // 204
    "hide",  // 205
    "direct_path",  // 206
    "12",  // 207
    "state",  // 208
    "not-authorized",  // 209
    "url",  // 210
    "terminate",  // 211
    "signature",  // 212
    "status-revoke-delay",  // 213
    "02",  // 214
    "te",  // 215
    "linked_accounts",  // 216
    "trusted_contact",  // 217
    "timezone",  // 218
    "ptt",  // 219
    "kyc-id",  // 220
    "privacy_token",  // 221
    "readreceipts",  // 222
    "appointment_only",  // 223
    "address",  // 224
    "expected_ts",  // 225
    "privacy",  // 226
    "7",  // 227
    "android",  // 228
    "interactive",  // 229
    "device-identity",  // 230
    "enabled",  // 231
    "attribute_padding",  // 232
    "1080",  // 233
    "03",  // 234
    "screen_height",  // 235
};

constexpr std::array<std::array<std::string_view, 256>, 4> DoubleByteTokens = {{
    {{
        "read-self",  // 0.0
        "active",  // 0.1
        "fbns",  // 0.2
        "protocol",  // 0.3
        "reaction",  // 0.4
        "screen_width",  // 0.5
        "heartbeat",  // 0.6
        "deviceid",  // 0.7
        "1:00CSAed9",  // 0.8
        "uploadfieldstat",  // 0.9
        "voip_settings",  // 0.10
        "retry",  // 0.11
        "priority",  // 0.12
        "longitude",  // 0.13
        "conflict",  // 0.14
        "false",  // 0.15
        "ig_professional",  // 0.16
        "replaced",  // 0.17
        "preaccept",  // 0.18
        "cover_photo",  // 0.19
        "uncompressed",  // 0.20
        "encopt",  // 0.21
        "ppic",  // 0.22
        "04",  // 0.23
        "passive",  // 0.24
        "status-revoke-drop",  // 0.25
        "keygen",  // 0.26
        "540",  // 0.27
        "offer",  // 0.28
        "rate",  // 0.29
        "opus",  // 0.30
        "latitude",  // 0.31
        "w:gp2",  // 0.32
        "ver",  // 0.33
        "4",  // 0.34
        "business_profile",  // 0.35
        "medium",  // 0.36
        "sender",  // 0.37
        "prev_v_id",  // 0.38
        "email",  // 0.39
        "website",  // 0.40
        "invited",  // 0.41
        "sign_credential",  // 0.42
        "05",  // 0.43
        "transport",  // 0.44
        "skey",  // 0.45
        "reason",  // 0.46
        "peer_abtest_bucket",  // 0.47
        "America/Sao_Paulo",  // 0.48
        "appid",  // 0.49
        "refresh",  // 0.50
        "100",  // 0.51
        "06",  // 0.52
        "404",  // 0.53
        "101",  // 0.54
        "104",  // 0.55
        "107",  // 0.56
        "102",  // 0.57
        "109",  // 0.58
        "103",  // 0.59
        "member_add_mode",  // 0.60
        "105",  // 0.61
        "transaction-id",  // 0.62
        "110",  // 0.63
        "106",  // 0.64
        "outgoing",  // 0.65
        "108",  // 0.66
        "111",  // 0.67
        "tokens",  // 0.68
        "followers",  // 0.69
        "ig_handle",  // 0.70
        "self_pid",  // 0.71
        "tue",  // 0.72
        "dec",  // 0.73
        "thu",  // 0.74
        "joinable",  // 0.75
        "peer_pid",  // 0.76
        "mon",  // 0.77
        "features",  // 0.78
        "wed",  // 0.79
        "peer_device_presence",  // 0.80
        "pn",  // 0.81
        "delete",  // 0.82
        "07",  // 0.83
        "fri",  // 0.84
        "audio_duration",  // 0.85
        "admin",  // 0.86
        "connected",  // 0.87
        "delta",  // 0.88
        "rcat",  // 0.89
        "disable",  // 0.90
        "collection",  // 0.91
        "08",  // 0.92
        "480",  // 0.93
        "sat",  // 0.94
        "phash",  // 0.95
        "all",  // 0.96
        "invite",  // 0.97
        "accept",  // 0.98
        "critical_unblock_low",  // 0.99
        "group_update",  // 0.100
        "signed_credential",  // 0.101
        "blinded_credential",  // 0.102
        "eph_setting",  // 0.103
        "net",  // 0.104
        "09",  // 0.105
        "background_location",  // 0.106
        "refresh_id",  // 0.107
        "Asia/Kolkata",  // 0.108
        "privacy_mode_ts",  // 0.109
        "account_sync",  // 0.110
        "voip_payload_type",  // 0.111
        "service_areas",  // 0.112
        "acs_public_key",  // 0.113
        "v_id",  // 0.114
        "0a",  // 0.115
        "fallback_class",  // 0.116
        "relay",  // 0.117
        "actual_actors",  // 0.118
        "metadata",  // 0.119
        "w:biz",  // 0.120
        "5",  // 0.121
        "connected-limit",  // 0.122
        "notice",  // 0.123
        "0b",  // 0.124
        "host_storage",  // 0.125
        "fb_page",  // 0.126
        "subject",  // 0.127
        "privatestats",  // 0.128
        "invis",  // 0.129
        "groupadd",  // 0.130
        "010",  // 0.131
        "note.m4r",  // 0.132
        "uuid",  // 0.133
        "0c",  // 0.134
        "8000",  // 0.135
        "sun",  // 0.136
        "372",  // 0.137
        "1020",  // 0.138
        "stage",  // 0.139
        "1200",  // 0.140
        "720",  // 0.141
        "canonical",  // 0.142
        "fb",  // 0.143
        "011",  // 0.144
        "video_duration",  // 0.145
        "0d",  // 0.146
        "1140",  // 0.147
        "superadmin",  // 0.148
        "012",  // 0.149
        "Opening.m4r",  // 0.150
        "keystore_attestation",  // 0.151
        "dleq_proof",  // 0.152
        "013",  // 0.153
        "timestamp",  // 0.154
        "ab_key",  // 0.155
        "w:sync:app:state",  // 0.156
        "0e",  // 0.157
        "vertical",  // 0.158
        "600",  // 0.159
        "p_v_id",  // 0.160
        "6",  // 0.161
        "likes",  // 0.162
        "014",  // 0.163
        "500",  // 0.164
        "1260",  // 0.165
        "creator",  // 0.166
        "0f",  // 0.167
        "rte",  // 0.168
        "destination",  // 0.169
        "group",  // 0.170
        "group_info",  // 0.171
        "syncd_anti_tampering_fatal_exception_enabled",  // 0.172
        "015",  // 0.173
        "dl_bw",  // 0.174
        "Asia/Jakarta",  // 0.175
        "vp8/h.264",  // 0.176
        "online",  // 0.177
        "1320",  // 0.178
        "fb:multiway",  // 0.179
        "10",  // 0.180
        "timeout",  // 0.181
        "016",  // 0.182
        "nse_retry",  // 0.183
        "urn:xmpp:whatsapp:dirty",  // 0.184
        "017",  // 0.185
        "a_v_id",  // 0.186
        "web_shops_chat_header_button_enabled",  // 0.187
        "nse_call",  // 0.188
        "inactive-upgrade",  // 0.189
        "none",  // 0.190
        "web",  // 0.191
        "groups",  // 0.192
        "2250",  // 0.193
        "mms_hot_content_timespan_in_seconds",  // 0.194
        "contact_blacklist",  // 0.195
        "nse_read",  // 0.196
        "suspended_group_deletion_notification",  // 0.197
        "binary_version",  // 0.198
        "018",  // 0.199
        "https://www.whatsapp.com/otp/copy/",  // 0.200
        "reg_push",  // 0.201
        "shops_hide_catalog_attachment_entrypoint",  // 0.202
        "server_sync",  // 0.203
        ".",  // 0.204
        "ephemeral_messages_allowed_values",  // 0.205
        "019",  // 0.206
        "mms_vcache_aggregation_enabled",  // 0.207
        "iphone",  // 0.208
        "America/Argentina/Buenos_Aires",  // 0.209
        "01a",  // 0.210
        "mms_vcard_autodownload_size_kb",  // 0.211
        "nse_ver",  // 0.212
        "shops_header_dropdown_menu_item",  // 0.213
        "dhash",  // 0.214
        "catalog_status",  // 0.215
        "communities_mvp_new_iqs_serverprop",  // 0.216
        "blocklist",  // 0.217
        "default",  // 0.218
        "11",  // 0.219
        "ephemeral_messages_enabled",  // 0.220
        "01b",  // 0.221
        "original_dimensions",  // 0.222
        "8",  // 0.223
        "mms4_media_retry_notification_encryption_enabled",  // 0.224
        "mms4_server_error_receipt_encryption_enabled",  // 0.225
        "original_image_url",  // 0.226
        "sync",  // 0.227
        "multiway",  // 0.228
        "420",  // 0.229
        "companion_enc_static",  // 0.230
        "shops_profile_drawer_entrypoint",  // 0.231
        "01c",  // 0.232
        "vcard_as_document_size_kb",  // 0.233
        "status_video_max_duration",  // 0.234
        "request_image_url",  // 0.235
        "01d",  // 0.236
        "regular_high",  // 0.237
        "s_t",  // 0.238
        "abt",  // 0.239
        "share_ext_min_preliminary_image_quality",  // 0.240
        "01e",  // 0.241
        "32",  // 0.242
        "syncd_key_rotation_enabled",  // 0.243
        "data_namespace",  // 0.244
        "md_downgrade_read_receipts2",  // 0.245
        "patch",  // 0.246
        "polltype",  // 0.247
        "ephemeral_messages_setting",  // 0.248
        "userrate",  // 0.249
        "15",  // 0.250
        "partial_pjpeg_bw_threshold",  // 0.251
        "played-self",  // 0.252
        "catalog_exists",  // 0.253
        "01f",  // 0.254
        "mute_v2",  // 0.255
    }},
    {{
        "reject",  // 1.0
        "dirty",  // 1.1
        "announcement",  // 1.2
        "020",  // 1.3
        "13",  // 1.4
        "9",  // 1.5
        "status_video_max_bitrate",  // 1.6
        "fb:thrift_iq",  // 1.7
        "offline_batch",  // 1.8
        "022",  // 1.9
        "full",  // 1.10
        "ctwa_first_business_reply_logging",  // 1.11
        "h.264",  // 1.12
        "smax_id",  // 1.13
        "group_description_length",  // 1.14
        "https://www.whatsapp.com/otp/code",  // 1.15
        "status_image_max_edge",  // 1.16
        "smb_upsell_business_profile_enabled",  // 1.17
        "021",  // 1.18
        "web_upgrade_to_md_modal",  // 1.19
        "14",  // 1.20
        "023",  // 1.21
        "s_o",  // 1.22
        "smaller_video_thumbs_status_enabled",  // 1.23
        "media_max_autodownload",  // 1.24
        "960",  // 1.25
        "blocking_status",  // 1.26
        "peer_msg",  // 1.27
        "joinable_group_call_client_version",  // 1.28
        "group_call_video_maximization_enabled",  // 1.29
        "return_snapshot",  // 1.30
        "high",  // 1.31
        "America/Mexico_City",  // 1.32
        "entry_point_block_logging_enabled",  // 1.33
        "pop",  // 1.34
        "024",  // 1.35
        "1050",  // 1.36
        "16",  // 1.37
        "1380",  // 1.38
        "one_tap_calling_in_group_chat_size",  // 1.39
        "regular_low",  // 1.40
        "inline_joinable_education_enabled",  // 1.41
        "hq_image_max_edge",  // 1.42
        "locked",  // 1.43
        "America/Bogota",  // 1.44
        "smb_biztools_deeplink_enabled",  // 1.45
        "status_image_quality",  // 1.46
        "1088",  // 1.47
        "025",  // 1.48
        "payments_upi_intent_transaction_limit",  // 1.49
        "voip",  // 1.50
        "w:g2",  // 1.51
        "027",  // 1.52
        "md_pin_chat_enabled",  // 1.53
        "026",  // 1.54
        "multi_scan_pjpeg_download_enabled",  // 1.55
        "shops_product_grid",  // 1.56
        "transaction_id",  // 1.57
        "ctwa_context_enabled",  // 1.58
        "20",  // 1.59
        "fna",  // 1.60
        "hq_image_quality",  // 1.61
        "alt_jpeg_doc_detection_quality",  // 1.62
        "group_call_max_participants",  // 1.63
        "pkey",  // 1.64
        "America/Belem",  // 1.65
        "image_max_kbytes",  // 1.66
        "web_cart_v1_1_order_message_changes_enabled",  // 1.67
        "ctwa_context_enterprise_enabled",  // 1.68
        "urn:xmpp:whatsapp:account",  // 1.69
        "840",  // 1.70
        "Asia/Kuala_Lumpur",  // 1.71
        "max_participants",  // 1.72
        "video_remux_after_repair_enabled",  // 1.73
        "stella_addressbook_restriction_type",  // 1.74
        "660",  // 1.75
        "900",  // 1.76
        "780",  // 1.77
        "context_menu_ios13_enabled",  // 1.78
        "mute-state",  // 1.79
        "ref",  // 1.80
        "payments_request_messages",  // 1.81
        "029",  // 1.82
        "frskmsg",  // 1.83
        "vcard_max_size_kb",  // 1.84
        "sample_buffer_gif_player_enabled",  // 1.85
        "match_last_seen",  // 1.86
        "510",  // 1.87
        "4983",  // 1.88
        "video_max_bitrate",  // 1.89
        "028",  // 1.90
        "w:comms:chat",  // 1.91
        "17",  // 1.92
        "frequently_forwarded_max",  // 1.93
        "groups_privacy_blacklist",  // 1.94
        "Asia/Karachi",  // 1.95
        "02a",  // 1.96
        "web_download_document_thumb_mms_enabled",  // 1.97
        "02b",  // 1.98
        "hist_sync",  // 1.99
        "biz_block_reasons_version",  // 1.100
        "1024",  // 1.101
        "18",  // 1.102
        "web_is_direct_connection_for_plm_transparent",  // 1.103
        "view_once_write",  // 1.104
        "file_max_size",  // 1.105
        "paid_convo_id",  // 1.106
        "online_privacy_setting",  // 1.107
        "video_max_edge",  // 1.108
        "view_once_read",  // 1.109
        "enhanced_storage_management",  // 1.110
        "multi_scan_pjpeg_encoding_enabled",  // 1.111
        "ctwa_context_forward_enabled",  // 1.112
        "video_transcode_downgrade_enable",  // 1.113
        "template_doc_mime_types",  // 1.114
        "hq_image_bw_threshold",  // 1.115
        "30",  // 1.116
        "body",  // 1.117
        "u_aud_limit_sil_restarts_ctrl",  // 1.118
        "other",  // 1.119
        "participating",  // 1.120
        "w:biz:directory",  // 1.121
        "1110",  // 1.122
        "vp8",  // 1.123
        "4018",  // 1.124
        "meta",  // 1.125
        "doc_detection_image_max_edge",  // 1.126
        "image_quality",  // 1.127
        "1170",  // 1.128
        "02c",  // 1.129
        "smb_upsell_chat_banner_enabled",  // 1.130
        "key_expiry_time_second",  // 1.131
        "pid",  // 1.132
        "stella_interop_enabled",  // 1.133
        "19",  // 1.134
        "linked_device_max_count",  // 1.135
        "md_device_sync_enabled",  // 1.136
        "02d",  // 1.137
        "02e",  // 1.138
        "360",  // 1.139
        "enhanced_block_enabled",  // 1.140
        "ephemeral_icon_in_forwarding",  // 1.141
        "paid_convo_status",  // 1.142
        "gif_provider",  // 1.143
        "project_name",  // 1.144
        "server-error",  // 1.145
        "canonical_url_validation_enabled",  // 1.146
        "wallpapers_v2",  // 1.147
        "syncd_clear_chat_delete_chat_enabled",  // 1.148
        "medianotify",  // 1.149
        "02f",  // 1.150
        "shops_required_tos_version",  // 1.151
        "vote",  // 1.152
        "reset_skey_on_id_change",  // 1.153
        "030",  // 1.154
        "image_max_edge",  // 1.155
        "multicast_limit_global",  // 1.156
        "ul_bw",  // 1.157
        "21",  // 1.158
        "25",  // 1.159
        "5000",  // 1.160
        "poll",  // 1.161
        "570",  // 1.162
        "22",  // 1.163
        "031",  // 1.164
        "1280",  // 1.165
        "WhatsApp",  // 1.166
        "032",  // 1.167
        "bloks_shops_enabled",  // 1.168
        "50",  // 1.169
        "upload_host_switching_enabled",  // 1.170
        "web_ctwa_context_compose_enabled",  // 1.171
        "ptt_forwarded_features_enabled",  // 1.172
        "unblocked",  // 1.173
        "partial_pjpeg_enabled",  // 1.174
        "fbid:devices",  // 1.175
        "height",  // 1.176
        "ephemeral_group_query_ts",  // 1.177
        "group_join_permissions",  // 1.178
        "order",  // 1.179
        "033",  // 1.180
        "alt_jpeg_status_quality",  // 1.181
        "migrate",  // 1.182
        "popular-bank",  // 1.183
        "win_uwp_deprecation_killswitch_enabled",  // 1.184
        "web_download_status_thumb_mms_enabled",  // 1.185
        "blocking",  // 1.186
        "url_text",  // 1.187
        "035",  // 1.188
        "web_forwarding_limit_to_groups",  // 1.189
        "1600",  // 1.190
        "val",  // 1.191
        "1000",  // 1.192
        "syncd_msg_date_enabled",  // 1.193
        "bank-ref-id",  // 1.194
        "max_subject",  // 1.195
        "payments_web_enabled",  // 1.196
        "web_upload_document_thumb_mms_enabled",  // 1.197
        "size",  // 1.198
        "request",  // 1.199
        "ephemeral",  // 1.200
        "24",  // 1.201
        "receipt_agg",  // 1.202
        "ptt_remember_play_position",  // 1.203
        "sampling_weight",  // 1.204
        "enc_rekey",  // 1.205
        "mute_always",  // 1.206
        "037",  // 1.207
        "034",  // 1.208
        "23",  // 1.209
        "036",  // 1.210
        "action",  // 1.211
        "click_to_chat_qr_enabled",  // 1.212
        "width",  // 1.213
        "disabled",  // 1.214
        "038",  // 1.215
        "md_blocklist_v2",  // 1.216
        "played_self_enabled",  // 1.217
        "web_buttons_message_enabled",  // 1.218
        "flow_id",  // 1.219
        "clear",  // 1.220
        "450",  // 1.221
        "fbid:thread",  // 1.222
        "bloks_session_state",  // 1.223
        "America/Lima",  // 1.224
        "attachment_picker_refresh",  // 1.225
        "download_host_switching_enabled",  // 1.226
        "1792",  // 1.227
        "u_aud_limit_sil_restarts_test2",  // 1.228
        "custom_urls",  // 1.229
        "device_fanout",  // 1.230
        "optimistic_upload",  // 1.231
        "2000",  // 1.232
        "key_cipher_suite",  // 1.233
        "web_smb_upsell_in_biz_profile_enabled",  // 1.234
        "e",  // 1.235
        "039",  // 1.236
        "siri_post_status_shortcut",  // 1.237
        "pair-device",  // 1.238
        "lg",  // 1.239
        "lc",  // 1.240
        "stream_attribution_url",  // 1.241
        "model",  // 1.242
        "mspjpeg_phash_gen",  // 1.243
        "catalog_send_all",  // 1.244
        "new_multi_vcards_ui",  // 1.245
        "share_biz_vcard_enabled",  // 1.246
        "-",  // 1.247
        "clean",  // 1.248
        "200",  // 1.249
        "md_blocklist_v2_server",  // 1.250
        "03b",  // 1.251
        "03a",  // 1.252
        "web_md_migration_experience",  // 1.253
        "ptt_conversation_waveform",  // 1.254
        "u_aud_limit_sil_restarts_test1",  // 1.255
    }},
    {{
        "64",  // 2.0
        "ptt_playback_speed_enabled",  // 2.1
        "web_product_list_message_enabled",  // 2.2
        "paid_convo_ts",  // 2.3
        "27",  // 2.4
        "manufacturer",  // 2.5
        "psp-routing",  // 2.6
        "grp_uii_cleanup",  // 2.7
        "ptt_draft_enabled",  // 2.8
        "03c",  // 2.9
        "business_initiated",  // 2.10
        "web_catalog_products_onoff",  // 2.11
        "web_upload_link_thumb_mms_enabled",  // 2.12
        "03e",  // 2.13
        "mediaretry",  // 2.14
        "35",  // 2.15
        "hfm_string_changes",  // 2.16
        "28",  // 2.17
        "America/Fortaleza",  // 2.18
        "max_keys",  // 2.19
        "md_mhfs_days",  // 2.20
        "streaming_upload_chunk_size",  // 2.21
        "5541",  // 2.22
        "040",  // 2.23
        "03d",  // 2.24
        "2675",  // 2.25
        "03f",  // 2.26
        "...",  // 2.27
        "512",  // 2.28
        "mute",  // 2.29
        "48",  // 2.30
        "041",  // 2.31
        "alt_jpeg_quality",  // 2.32
        "60",  // 2.33
        "042",  // 2.34
        "md_smb_quick_reply",  // 2.35
        "5183",  // 2.36
        "c",  // 2.37
        "1343",  // 2.38
        "40",  // 2.39
        "1230",  // 2.40
        "043",  // 2.41
        "044",  // 2.42
        "mms_cat_v1_forward_hot_override_enabled",  // 2.43
        "user_notice",  // 2.44
        "ptt_waveform_send",  // 2.45
        "047",  // 2.46
        "Asia/Calcutta",  // 2.47
        "250",  // 2.48
        "md_privacy_v2",  // 2.49
        "31",  // 2.50
        "29",  // 2.51
        "128",  // 2.52
        "md_messaging_enabled",  // 2.53
        "046",  // 2.54
        "crypto",  // 2.55
        "690",  // 2.56
        "045",  // 2.57
        "enc_iv",  // 2.58
        "75",  // 2.59
        "failure",  // 2.60
        "ptt_oot_playback",  // 2.61
        kUnknownAccessKey,  // 2.62
        "w",  // 2.63
        "048",  // 2.64
        "2201",  // 2.65
        "web_large_files_ui",  // 2.66
        "Asia/Makassar",  // 2.67
        "812",  // 2.68
        "status_collapse_muted",  // 2.69
        "1334",  // 2.70
        "257",  // 2.71
        "2HP4dm",  // 2.72
        "049",  // 2.73
        "patches",  // 2.74
        "1290",  // 2.75
        "43cY6T",  // 2.76
        "America/Caracas",  // 2.77
        "web_sticker_maker",  // 2.78
        "campaign",  // 2.79
        "ptt_pausable_enabled",  // 2.80
        "33",  // 2.81
        "42",  // 2.82
        "attestation",  // 2.83
        "biz",  // 2.84
        "04b",  // 2.85
        "query_linked",  // 2.86
        "s",  // 2.87
        "125",  // 2.88
        "04a",  // 2.89
        "810",  // 2.90
        "availability",  // 2.91
        "1411",  // 2.92
        "responsiveness_v2_m1",  // 2.93
        "catalog_not_created",  // 2.94
        "34",  // 2.95
        "America/Santiago",  // 2.96
        "1465",  // 2.97
        "enc_p",  // 2.98
        "04d",  // 2.99
        "status_info",  // 2.100
        "04f",  // 2.101
        "key_version",  // 2.102
        "..",  // 2.103
        "04c",  // 2.104
        "04e",  // 2.105
        "md_group_notification",  // 2.106
        "1598",  // 2.107
        "1215",  // 2.108
        "web_cart_enabled",  // 2.109
        "37",  // 2.110
        "630",  // 2.111
        "1920",  // 2.112
        "2394",  // 2.113
        "-1",  // 2.114
        "vcard",  // 2.115
        "38",  // 2.116
        "elapsed",  // 2.117
        "36",  // 2.118
        "828",  // 2.119
        "peer",  // 2.120
        "pricing_category",  // 2.121
        "1245",  // 2.122
        "invalid",  // 2.123
        "stella_ios_enabled",  // 2.124
        "2687",  // 2.125
        "45",  // 2.126
        "1528",  // 2.127
        "39",  // 2.128
        "u_is_redial_audio_1104_ctrl",  // 2.129
        "1025",  // 2.130
        "1455",  // 2.131
        "58",  // 2.132
        "2524",  // 2.133
        "2603",  // 2.134
        "054",  // 2.135
        "bsp_system_message_enabled",  // 2.136
        "web_pip_redesign",  // 2.137
        "051",  // 2.138
        "verify_apps",  // 2.139
        "1974",  // 2.140
        "1272",  // 2.141
        "1322",  // 2.142
        "1755",  // 2.143
        "052",  // 2.144
        "70",  // 2.145
        "050",  // 2.146
        "1063",  // 2.147
        "1135",  // 2.148
        "1361",  // 2.149
        "80",  // 2.150
        "1096",  // 2.151
        "1828",  // 2.152
        "1851",  // 2.153
        "1251",  // 2.154
        "1921",  // 2.155
        "key_config_id",  // 2.156
        "1254",  // 2.157
        "1566",  // 2.158
        "1252",  // 2.159
        "2525",  // 2.160
        "critical_block",  // 2.161
        "1669",  // 2.162
        "max_available",  // 2.163
        "w:auth:backup:token",  // 2.164
        "product",  // 2.165
        "2530",  // 2.166
        "870",  // 2.167
        "1022",  // 2.168
        "participant_uuid",  // 2.169
        "web_cart_on_off",  // 2.170
        "1255",  // 2.171
        "1432",  // 2.172
        "1867",  // 2.173
        "41",  // 2.174
        "1415",  // 2.175
        "1440",  // 2.176
        "240",  // 2.177
        "1204",  // 2.178
        "1608",  // 2.179
        "1690",  // 2.180
        "1846",  // 2.181
        "1483",  // 2.182
        "1687",  // 2.183
        "1749",  // 2.184
        "69",  // 2.185
        "url_number",  // 2.186
        "053",  // 2.187
        "1325",  // 2.188
        "1040",  // 2.189
        "365",  // 2.190
        "59",  // 2.191
        "Asia/Riyadh",  // 2.192
        "1177",  // 2.193
        "test_recommended",  // 2.194
        "057",  // 2.195
        "1612",  // 2.196
        "43",  // 2.197
        "1061",  // 2.198
        "1518",  // 2.199
        "1635",  // 2.200
        "055",  // 2.201
        "1034",  // 2.202
        "1375",  // 2.203
        "750",  // 2.204
        "1430",  // 2.205
        "event_code",  // 2.206
        "1682",  // 2.207
        "503",  // 2.208
        "55",  // 2.209
        "865",  // 2.210
        "78",  // 2.211
        "1309",  // 2.212
        "1365",  // 2.213
        "44",  // 2.214
        "America/Guayaquil",  // 2.215
        "535",  // 2.216
        "LIMITED",  // 2.217
        "1377",  // 2.218
        "1613",  // 2.219
        "1420",  // 2.220
        "1599",  // 2.221
        "1822",  // 2.222
        "05a",  // 2.223
        "1681",  // 2.224
        "password",  // 2.225
        "1111",  // 2.226
        "1214",  // 2.227
        "1376",  // 2.228
        "1478",  // 2.229
        "47",  // 2.230
        "1082",  // 2.231
        "4282",  // 2.232
        "Europe/Istanbul",  // 2.233
        "1307",  // 2.234
        "46",  // 2.235
        "058",  // 2.236
        "1124",  // 2.237
        "256",  // 2.238
        "rate-overlimit",  // 2.239
        "retail",  // 2.240
        "u_a_socket_err_fix_succ_test",  // 2.241
        "1292",  // 2.242
        "1370",  // 2.243
        "1388",  // 2.244
        "520",  // 2.245
        "861",  // 2.246
        "psa",  // 2.247
        "regular",  // 2.248
        "1181",  // 2.249
        "1766",  // 2.250
        "05b",  // 2.251
        "1183",  // 2.252
        "1213",  // 2.253
        "1304",  // 2.254
        "1537",  // 2.255
    }},
    {{
        "1724",  // 3.0
        "profile_picture",  // 3.1
        "1071",  // 3.2
        "1314",  // 3.3
        "1605",  // 3.4
        "407",  // 3.5
        "990",  // 3.6
        "1710",  // 3.7
        "746",  // 3.8
        "pricing_model",  // 3.9
        "056",  // 3.10
        "059",  // 3.11
        "061",  // 3.12
        "1119",  // 3.13
        "6027",  // 3.14
        "65",  // 3.15
        "877",  // 3.16
        "1607",  // 3.17
        "05d",  // 3.18
        "917",  // 3.19
        "seen",  // 3.20
        "1516",  // 3.21
        "49",  // 3.22
        "470",  // 3.23
        "973",  // 3.24
        "1037",  // 3.25
        "1350",  // 3.26
        "1394",  // 3.27
        "1480",  // 3.28
        "1796",  // 3.29
        "keys",  // 3.30
        "794",  // 3.31
        "1536",  // 3.32
        "1594",  // 3.33
        "2378",  // 3.34
        "1333",  // 3.35
        "1524",  // 3.36
        "1825",  // 3.37
        "116",  // 3.38
        "309",  // 3.39
        "52",  // 3.40
        "808",  // 3.41
        "827",  // 3.42
        "909",  // 3.43
        "495",  // 3.44
        "1660",  // 3.45
        "361",  // 3.46
        "957",  // 3.47
        "google",  // 3.48
        "1357",  // 3.49
        "1565",  // 3.50
        "1967",  // 3.51
        "996",  // 3.52
        "1775",  // 3.53
        "586",  // 3.54
        "736",  // 3.55
        "1052",  // 3.56
        "1670",  // 3.57
        "bank",  // 3.58
        "177",  // 3.59
        "1416",  // 3.60
        "2194",  // 3.61
        "2222",  // 3.62
        "1454",  // 3.63
        "1839",  // 3.64
        "1275",  // 3.65
        "53",  // 3.66
        "997",  // 3.67
        "1629",  // 3.68
        "6028",  // 3.69
        "smba",  // 3.70
        "1378",  // 3.71
        "1410",  // 3.72
        "05c",  // 3.73
        "1849",  // 3.74
        "727",  // 3.75
        "create",  // 3.76
        "1559",  // 3.77
        "536",  // 3.78
        "1106",  // 3.79
        "1310",  // 3.80
        "1944",  // 3.81
        "670",  // 3.82
        "1297",  // 3.83
        "1316",  // 3.84
        "1762",  // 3.85
        "en",  // 3.86
        "1148",  // 3.87
        "1295",  // 3.88
        "1551",  // 3.89
        "1853",  // 3.90
        "1890",  // 3.91
        "1208",  // 3.92
        "1784",  // 3.93
        "7200",  // 3.94
        "05f",  // 3.95
        "178",  // 3.96
        "1283",  // 3.97
        "1332",  // 3.98
        "381",  // 3.99
        "643",  // 3.100
        "1056",  // 3.101
        "1238",  // 3.102
        "2024",  // 3.103
        "2387",  // 3.104
        "179",  // 3.105
        "981",  // 3.106
        "1547",  // 3.107
        "1705",  // 3.108
        "05e",  // 3.109
        "290",  // 3.110
        "903",  // 3.111
        "1069",  // 3.112
        "1285",  // 3.113
        "2436",  // 3.114
        "062",  // 3.115
        "251",  // 3.116
        "560",  // 3.117
        "582",  // 3.118
        "719",  // 3.119
        "56",  // 3.120
        "1700",  // 3.121
        "2321",  // 3.122
        "325",  // 3.123
        "448",  // 3.124
        "613",  // 3.125
        "777",  // 3.126
        "791",  // 3.127
        "51",  // 3.128
        "488",  // 3.129
        "902",  // 3.130
        "Asia/Almaty",  // 3.131
        "is_hidden",  // 3.132
        "1398",  // 3.133
        "1527",  // 3.134
        "1893",  // 3.135
        "1999",  // 3.136
        "2367",  // 3.137
        "2642",  // 3.138
        "237",  // 3.139
        "busy",  // 3.140
        "065",  // 3.141
        "067",  // 3.142
        "233",  // 3.143
        "590",  // 3.144
        "993",  // 3.145
        "1511",  // 3.146
        "54",  // 3.147
        "723",  // 3.148
        "860",  // 3.149
        "363",  // 3.150
        "487",  // 3.151
        "522",  // 3.152
        "605",  // 3.153
        "995",  // 3.154
        "1321",  // 3.155
        "1691",  // 3.156
        "1865",  // 3.157
        "2447",  // 3.158
        "2462",  // 3.159
        "NON_TRANSACTIONAL",  // 3.160
        "433",  // 3.161
        "871",  // 3.162
        "432",  // 3.163
        "1004",  // 3.164
        "1207",  // 3.165
        "2032",  // 3.166
        "2050",  // 3.167
        "2379",  // 3.168
        "2446",  // 3.169
        "279",  // 3.170
        "636",  // 3.171
        "703",  // 3.172
        "904",  // 3.173
        "248",  // 3.174
        "370",  // 3.175
        "691",  // 3.176
        "700",  // 3.177
        "1068",  // 3.178
        "1655",  // 3.179
        "2334",  // 3.180
        "060",  // 3.181
        "063",  // 3.182
        "364",  // 3.183
        "533",  // 3.184
        "534",  // 3.185
        "567",  // 3.186
        "1191",  // 3.187
        "1210",  // 3.188
        "1473",  // 3.189
        "1827",  // 3.190
        "069",  // 3.191
        "701",  // 3.192
        "2531",  // 3.193
        "514",  // 3.194
        "prev_dhash",  // 3.195
        "064",  // 3.196
        "496",  // 3.197
        "790",  // 3.198
        "1046",  // 3.199
        "1139",  // 3.200
        "1505",  // 3.201
        "1521",  // 3.202
        "1108",  // 3.203
        "207",  // 3.204
        "544",  // 3.205
        "637",  // 3.206
        "final",  // 3.207
        "1173",  // 3.208
        "1293",  // 3.209
        "1694",  // 3.210
        "1939",  // 3.211
        "1951",  // 3.212
        "1993",  // 3.213
        "2353",  // 3.214
        "2515",  // 3.215
        "504",  // 3.216
        "601",  // 3.217
        "857",  // 3.218
        "modify",  // 3.219
        "spam_request",  // 3.220
        "p_121_aa_1101_test4",  // 3.221
        "866",  // 3.222
        "1427",  // 3.223
        "1502",  // 3.224
        "1638",  // 3.225
        "1744",  // 3.226
        "2153",  // 3.227
        "068",  // 3.228
        "382",  // 3.229
        "725",  // 3.230
        "1704",  // 3.231
        "1864",  // 3.232
        "1990",  // 3.233
        "2003",  // 3.234
        "Asia/Dubai",  // 3.235
        "508",  // 3.236
        "531",  // 3.237
        "1387",  // 3.238
        "1474",  // 3.239
        "1632",  // 3.240
        "2307",  // 3.241
        "2386",  // 3.242
        "819",  // 3.243
        "2014",  // 3.244
        "066",  // 3.245
        "387",  // 3.246
        "1468",  // 3.247
        "1706",  // 3.248
        "2186",  // 3.249
        "2261",  // 3.250
        "471",  // 3.251
        "728",  // 3.252
        "1147",  // 3.253
        "1372",  // 3.254
        "1961",  // 3.255
    }},
}};

namespace {

static_assert(std::endian::native == std::endian::little, "the word keys assume little endian");

using detail::HashKey;
using detail::Key;
using detail::kSlotMask;
using detail::Slot;
constexpr size_t kMask = kSlotMask;

constexpr uint64_t LoadAt(std::string_view w, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(w[at + i])) << (8 * i);
  return v;
}

constexpr Key MakeKey(std::string_view w) {
  size_t n = w.size();
  if (n >= 8) return {LoadAt(w, 0, 8), LoadAt(w, n - 8, 8)};
  if (n >= 4) return {LoadAt(w, 0, 4) | LoadAt(w, n - 4, 4) << 32, 0};
  if (n == 0) return {};
  return {LoadAt(w, 0, 1) | LoadAt(w, n / 2, 1) << 8 | LoadAt(w, n - 1, 1) << 16, 0};
}

struct Table {
  std::array<Slot, kSlotMask + 1> slots{};
  size_t max_len = 0;

  constexpr void Add(std::string_view word, TokenIndex at) {
    Key k = MakeKey(word);
    size_t i = HashKey(k, word.size());
    while (slots[i].word != nullptr) i = (i + 1) & kMask;
    int32_t code = at.Dictionary < 0 ? at.Index : (at.Dictionary + 1) * 256 + at.Index;
    slots[i] = Slot{k, word.data(), static_cast<uint32_t>(word.size()), code};
    if (word.size() > max_len) max_len = word.size();
  }
};

constexpr Table BuildTable() {
  Table t;
  for (size_t i = 1; i < SingleByteTokens.size(); i++) {
    t.Add(SingleByteTokens[i], TokenIndex{-1, static_cast<uint8_t>(i)});
  }
  for (size_t d = 0; d < DoubleByteTokens.size(); d++) {
    for (size_t i = 0; i < DoubleByteTokens[d].size(); i++) {
      t.Add(DoubleByteTokens[d][i], TokenIndex{static_cast<int8_t>(d), static_cast<uint8_t>(i)});
    }
  }
  return t;
}

constexpr Table kTable = BuildTable();
static_assert(kTable.max_len == detail::kMaxWordLen);

constexpr bool Packable(std::string_view w) {
  for (char c : w) {
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

constexpr size_t ComputeLongestPackableWord() {
  size_t longest = 0;
  for (std::string_view w : SingleByteTokens) {
    if (Packable(w) && w.size() > longest) longest = w.size();
  }
  for (const auto& dict : DoubleByteTokens) {
    for (std::string_view w : dict) {
      if (Packable(w) && w.size() > longest) longest = w.size();
    }
  }
  return longest;
}

}  // namespace

const size_t LongestPackableWord = ComputeLongestPackableWord();

namespace detail {

constexpr std::array<Slot, kSlotMask + 1> kSlots = kTable.slots;

const Slot* FindSlotFrom(std::string_view word, const Key& k, size_t i) {
  const size_t n = word.size();
  for (;; i = (i + 1) & kSlotMask) {
    const Slot& s = kSlots[i];
    if (s.word == nullptr) return nullptr;
    // Words longer than 16 bytes also compare their middle.
    if (s.len == n && s.key.a == k.a && s.key.b == k.b &&
        (n <= 16 || std::memcmp(s.word + 8, word.data() + 8, n - 16) == 0)) {
      return &s;
    }
  }
}

}  // namespace detail

std::optional<TokenIndex> IndexOfToken(std::string_view word) {
  int code = TokenCode(word);
  if (code < 0) return std::nullopt;
  if (code < 256) return TokenIndex{-1, static_cast<uint8_t>(code)};
  return TokenIndex{static_cast<int8_t>((code >> 8) - 1), static_cast<uint8_t>(code & 0xFF)};
}

std::optional<uint8_t> IndexOfSingleToken(std::string_view word) {
  auto at = IndexOfToken(word);
  if (!at || at->Dictionary >= 0) return std::nullopt;
  return at->Index;
}

std::optional<std::pair<uint8_t, uint8_t>> IndexOfDoubleByteToken(std::string_view word) {
  auto at = IndexOfToken(word);
  if (!at || at->Dictionary < 0) return std::nullopt;
  return std::pair<uint8_t, uint8_t>{static_cast<uint8_t>(at->Dictionary), at->Index};
}

base::Result<std::string_view> GetDoubleToken(int dictionary, int index) {
  if (dictionary < 0 || dictionary >= static_cast<int>(DoubleByteTokens.size())) {
    return base::Errorf("index out of double byte token bounds {}-{}", dictionary, index);
  }
  const auto& dict = DoubleByteTokens[static_cast<size_t>(dictionary)];
  if (index < 0 || index >= static_cast<int>(dict.size())) {
    return base::Errorf("index out of double byte token index {} bounds {}", index, dict.size());
  }
  return dict[static_cast<size_t>(index)];
}

}  // namespace orvane::binary::token
