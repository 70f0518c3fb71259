# kyv_setting(NAME default "what it is"): each becomes NAME (narrow) and NAME_W (wide) in
# KyvSettings.h. Loopback defaults: no run of this build may reach another host.
kyv_setting(KYV_CLIENT_NAME "KyvInst" "Name of the installer executable without extension")
kyv_setting(KYV_STATUS_SERVER_PORT "80" "TCP port of the statistics server of the status reports (KYV_STATUS_SERVER)")
# Maker's servers (engine). Host names may be IPv4 literals; "host:port" where noted.
kyv_setting(KYV_DNS_PROXY_SERVER "127.0.0.1" "Built-in DNS-proxy server (dotted IPv4, TCP port 80); livep.dat nvalue overrides it")
kyv_setting(KYV_TRACKER_HOST "127.0.0.1" "Tracker host name (UDP port 80)")
kyv_setting(KYV_TRACKER_AGENT_HOST "127.0.0.1" "Tracker agent host name for the TCP fallback (port 80)")
kyv_setting(KYV_TRACKER_FALLBACK_IP "127.0.0.1" "Dotted IPv4 used for the tracker and agent when their lookup fails")
kyv_setting(KYV_STUN_SERVER "127.0.0.1" "Primary STUN server (the maker's), port 3478 unless given as host:port")
kyv_setting(KYV_STUN_SERVER2 "127.0.0.2" "Second, public STUN server, port 3478 unless given as host:port")
kyv_setting(KYV_TORRENT_SERVER "127.0.0.1" "Torrent server host[:port] serving /<INFOHASH>.trt over HTTP")
kyv_setting(KYV_STAT_UPLOAD_URL "http://127.0.0.1/uplog.php" "Statistics server upload address of the track log (path /uplog.php)")
kyv_setting(KYV_STAT_UPLOAD_TOKEN "0f1e2d3c4b5a69788796a5b4c3d2e1f0" "md5 form field: 32 lower-case hex digits naming the engine's uploads")
# Maker's servers (installer).
kyv_setting(KYV_STATUS_SERVER "127.0.0.1" "Statistics server host name of the installer's status reports (port 80)")
kyv_setting(KYV_REPORT_SERVER "127.0.0.1" "Report server host name of the download reports (/dimana.htm)")
kyv_setting(KYV_CONFIG_URL "http://127.0.0.1/kyvinst/setup.cab" "Default configuration cabinet address (string 133); must contain .<domain>/ of one of the two domains")
kyv_setting(KYV_WEB_ADDRESS "http://127.0.0.1/" "Maker's web address offered for a fresh download (at most 199 characters)")
kyv_setting(KYV_LICENSE_URL "http://127.0.0.1/license.html" "Default licence address (string 146)")
# The two domain names of the maker; the configuration URL and the licence link must contain
# ".<domain>/". The loopback defaults "0.1" and "0.2" match http://127.0.0.1/ and http://127.0.0.2/.
kyv_setting(KYV_DOMAIN1 "0.1" "First domain name of the maker")
kyv_setting(KYV_DOMAIN2 "0.2" "Second domain name of the maker")
# Built-in keys.
kyv_setting(KYV_PROXY_PASSWORD_KEY "pT4rWq9z" "8 ASCII characters from which the DES key of stored proxy passwords is made")
# Public key record of the maker's file signature (258 bytes as 516 hex digits: u16 LE modulus
# bits, 128-byte modulus, 128-byte exponent, big-endian). This default is the test key of
# tests/keys; a release build sets the maker's record (and KYV_SIGN_PRIVATE_KEY to its pair).
kyv_setting(KYV_SIGN_PUBLIC_KEY "0004ad0114d5c81ee5d1c0503ea88f5a97644fd9b5b47fccc2eb423206b9286aa404920a885a662fd6390af1e7d164732b1ecc2fb94c399d52e7ed96085546f861fff7830b5bbf3ee6542f09b630c93a88d6a9f880a7ea235ca207edb2279edcb1b5433d39e28a65ac9da25161f1127f7a65af24044039b5444394f185ef870b7d1d0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000010001" "Public key record of the file signature, hexadecimal")
# HTTP sources: the video site whose Set-Cookie domain marks a CDN in the connection statistics.
kyv_setting(KYV_HTTP_CDN_COOKIE_DOMAIN ".kyvvideo.test" "Set-Cookie domain of the video site recognised as a CDN")
kyv_setting(KYV_HTTP_CDN_COOKIE_TAG "kv" "Short CDN tag of that video site")
kyv_setting(KYV_CHANNEL_ID "1001" "Channel id of this build (string 201, the from= of the status reports); empty: no status report is ever sent")
# Engine listeners: the TCP and UDP listening sockets and the STUN client's sockets bind this
# address (dotted IPv4; 0.0.0.0 = every address of the host).
kyv_setting(KYV_LISTEN_ADDRESS "127.0.0.1" "Address the engine's listening and STUN sockets bind")
