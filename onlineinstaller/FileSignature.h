// The maker's file signature check of the installer (the format is in SignatureBlock.h) and
// the damaged-file prompt that ends the process when a file of the maker fails it.
#pragma once

#include "onlineinstaller/SignatureBlock.h"

#include <string>

// 1 when the file carries a valid block made with the built-in key, else 0 (also when the
// file cannot be read or is no PE file).
int VerifyFileSignature(const wchar_t* path);

// The three-way answer behind VerifyFileSignature: callers that delete or refuse a file treat
// Unreadable (the file could not be opened or read) differently from Invalid (damaged).
sig::Result CheckFileSignature(const wchar_t* path);

// As CheckFileSignature with another public key record.
sig::Result CheckFileSignatureWithKey(const wchar_t* path, const sig::PublicKey& key);

class CHeldFile;
// The same checks of a file the caller holds open (CHeldFile): what was checked is what the
// caller goes on to load or run. A file that could not be opened is Invalid when it is missing,
// else Unreadable.
sig::Result CheckHeldFileSignature(CHeldFile& file);
sig::Result CheckHeldFileSignatureWithKey(CHeldFile& file, const sig::PublicKey& key);
int IsHeldPeFile(CHeldFile& file);

// 1 when the file starts with "MZ" and its headers at e_lfanew begin with "PE\0\0" and name at
// least one section.
int IsPeFile(const wchar_t* path);

// The built-in public key (the KYV_SIGN_PUBLIC_KEY setting).
const sig::PublicKey& BuiltInPublicKey();

// Shows "发现...的文件已被破坏..." (Yes opens the download address) and ends the process with
// exit code 0 whatever the answer.
[[noreturn]] void ShowDamagedFilePrompt(const wchar_t* path, const wchar_t* productName);

// The two texts of the prompt; a setter refuses texts of 200 characters or more.
const wchar_t* GetDamagedPromptProductName();
bool SetDamagedPromptProductName(const wchar_t* name);
const wchar_t* GetDamagedPromptAddress();
bool SetDamagedPromptAddress(const wchar_t* address);

// The prompt's text for a file (at most 2048 characters).
std::wstring FormatDamagedFileMessage(const wchar_t* path, const wchar_t* productName);

// Test seam: when set, ShowDamagedFilePrompt calls this instead of showing the box and
// ending the process (the hook itself must not return, e.g. it throws or exits).
using DamagedFileHook = void (*)(const wchar_t* path);
void SetDamagedFileHook(DamagedFileHook hook);

// Run once before the prompt, wherever it is raised from: the application's short teardown
// (engine, report sender, library file, firewall entry), since the prompt ends the process.
using DamagedFileTeardown = void (*)();
void SetDamagedFileTeardown(DamagedFileTeardown teardown);
