// One product of setup.ini as the configuration model keeps it.
#pragma once

#include "onlineinstaller/CStringItem.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// Product groups.
enum ProductGroup : int
{
    GROUP_OPTIONAL = 0,
    GROUP_FIXED = 1,
    GROUP_OFFER = 2,
};

struct ProductInfo
{
    std::wstring sectionName;
    CStringItem name;
    std::wstring introduction;
    std::wstring offeredVersion;
    std::wstring installedVersion;  // "0.0.0.0" for a damaged or unverified installation
    std::wstring urls;
    std::wstring installFolder;
    HKEY regRoot = HKEY_LOCAL_MACHINE;
    std::wstring regSubkey;
    std::wstring regValueName;
    std::wstring mainFile;
    std::vector<std::wstring> requiredFiles;
    std::wstring pid;
    std::wstring product;
    std::wstring fid;
    std::wstring linkHash;
    std::wstring localFile;
    std::wstring setupCopyPath;
    std::wstring runParam;
    std::wstring setupParam;
    std::vector<std::wstring> descriptions;
    int linkSize = 0;
    int germTime = 1000;
    int p2pTimeout = 20;
    int httpTimeout = 20;
    int installed = 0;
    int selected = 0;
    int autoRun = 1;
    int needReboot = 0;
    int downFromLan = 0;
    int saveToTemp = 0;
    int disableSilenceMode = 0;
    std::wstring md5FileId;
    int smallLogoId = -1;
    int bigLogoId = -1;
    int setupTimeout = 180;
    std::wstring lockName;
    int64_t packageSize = 104857600;
    int64_t setupSize = 104857600;
    // 1 once the user typed or picked another folder on the folder page (and it passed the
    // folder check): a folder of the user's, not one made from the configuration.
    int folderChosen = 0;
};

// Versions "a.b.c.d" compared part by part as numbers (missing parts are 0, a part ends at
// its first non-digit): below 0, 0 or above 0.
int CompareVersions(const std::wstring& left, const std::wstring& right);
// Installed with a version not lower than the offered one.
bool IsUpToDate(const ProductInfo& product);
