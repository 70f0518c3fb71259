# kyv_setting(NAME default "what it is"): each becomes NAME (narrow) and NAME_W (wide) in
# KyvSettings.h. Loopback defaults: no run of this build may reach another host.
kyv_setting(KYV_CLIENT_NAME "KyvInst" "Name of the installer executable without extension")
kyv_setting(KYV_STATUS_SERVER "127.0.0.1" "Host of the statistics server that receives the status reports (/instcomp.htm)")
kyv_setting(KYV_STATUS_SERVER_PORT "80" "TCP port of the statistics server of the status reports")
kyv_setting(KYV_DOWNLOAD_REPORT_URL "http://127.0.0.1/dimana.htm" "Address of the download reports of the installer")
