# kyv_setting(NAME default "what it is"): each becomes NAME (narrow) and NAME_W (wide) in
# KyvSettings.h. Loopback defaults: no run of this build may reach another host.
kyv_setting(KYV_CLIENT_NAME "KyvInst" "Name of the installer executable without extension")
