// The installer's version text.
extern const wchar_t kInstallerVersion[] = L"1.0.0.1";
