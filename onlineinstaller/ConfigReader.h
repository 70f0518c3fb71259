// Reads setup.ini into the configuration model: the main section, the product lists and
// product sections (with the detection of installed copies), and the page sections.
#pragma once

#include "onlineinstaller/ProductInfo.h"

#include <string>
#include <vector>

class CSetupConfig;

class ConfigReader
{
public:
    ConfigReader(CSetupConfig& model, const std::wstring& iniPath);

    // 0 when the file does not exist.
    int Load();

    void ReadMain();
    void ReadProductList(const wchar_t* section);
    void ReadProducts(const std::vector<std::wstring>& list, int group, bool strict, bool stopAtFirst);
    // 1 when the product was accepted into its group.
    int ReadProduct(const std::wstring& section, int group, bool strict);
    void DetectInstalled(const std::wstring& section, ProductInfo& product);
    void ReadProductKeys(const std::wstring& section, ProductInfo& product, int group);
    void ReadProductLogos(const std::wstring& section, ProductInfo& product);
    void ReadPage(int page);

    // The next product-picture id (process-wide, from 1000).
    static int NextProductPictureId();

private:
    std::wstring ReadText(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue = L"") const;
    int ReadInt(const wchar_t* section, const wchar_t* key, int defaultValue) const;
    // A picture value: file name relative to the folder, optionally "|" and a transparent colour.
    bool ReadPicture(const wchar_t* section, const wchar_t* key, int id);
    std::wstring InFolder(const std::wstring& name) const;

    CSetupConfig& model_;
    std::wstring path_;
    std::wstring folder_;
    std::wstring pageSections_[5];
};
