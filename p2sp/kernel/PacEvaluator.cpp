/*
 * Runs one PAC lookup on a worker thread and hands its answer back as text. FindProxyForURL copies
 * the inputs into a PacJob, starts EvaluateEntry and waits on the job's event. The worker enters
 * COM, lets Evaluate drive the script control by name through IDispatch, stores the code and
 * result, and then signals. The caller reads those two fields only after the event is set, so they
 * need no lock, and the reference count lets either side leave first.
 */
#include "p2sp/kernel/PacEvaluator.h"

#include "p2sp/kernel/AnsiText.h"
#include "p2sp/kernel/EngineLog.h"
#include "p2sp/kernel/PacText.h"

#include <windows.h>
#include <oleauto.h>

#include <vector>

namespace {

// {0E59F1D5-1FBE-11D0-8FF2-00A0D10038BC}
const CLSID kScriptControlClsid = {0x0E59F1D5, 0x1FBE, 0x11D0, {0x8F, 0xF2, 0x00, 0xA0, 0xD1, 0x00, 0x38, 0xBC}};

// One evaluation, shared by the caller and its thread: whichever lets go last frees it.
struct PacJob
{
    // Starts at 2, one for the caller and one for the worker, so neither can free the job under
    // the other.
    volatile LONG refs = 2;
    std::string script;
    std::wstring url;
    std::wstring host;
    std::wstring result;
    int code = PacEvaluator::kError;
    HANDLE done = nullptr;

    void Release()
    {
        if (InterlockedDecrement(&refs) == 0) {
            CloseHandle(done);
            delete this;
        }
    }
};

DISPID NameId(IDispatch* object, const wchar_t* name)
{
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)))
        return DISPID_UNKNOWN;
    return id;
}

bool PutProperty(IDispatch* object, const wchar_t* name, VARIANT value)
{
    DISPID id = NameId(object, name);
    if (id == DISPID_UNKNOWN)
        return false;
    // IDispatch takes a property's new value as a named argument with this reserved id. The value
    // stays the caller's, so a BSTR in it is still to be cleared there.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&value, &put, 1, 1};
    return SUCCEEDED(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr,
                                    nullptr, nullptr));
}

// Arguments in their natural order; the call reverses them as IDispatch wants.
bool Call(IDispatch* object, const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* out)
{
    DISPID id = NameId(object, name);
    if (id == DISPID_UNKNOWN)
        return false;
    // For {url, host} the array becomes host, url. The copies are shallow: strings inside the
    // variants still belong to the caller.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO error = {};
    HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, out, &error, nullptr);
    // The strings of a script error are the caller's to free. The zeroed struct makes this
    // harmless after a success, since SysFreeString accepts null.
    SysFreeString(error.bstrSource);
    SysFreeString(error.bstrDescription);
    SysFreeString(error.bstrHelpFile);
    return SUCCEEDED(hr);
}

VARIANT Bool(bool value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

VARIANT Long(long value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// The BSTR belongs to the caller (VariantClear).
VARIANT Text(const std::wstring& text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return v;
}

int Evaluate(PacJob* job)
{
    IDispatch* control = nullptr;
    if (FAILED(CoCreateInstance(kScriptControlClsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                IID_IDispatch, reinterpret_cast<void**>(&control))) ||
        !control)
        return PacEvaluator::kError;
    int code = PacEvaluator::kError;
    VARIANT language = Text(L"JScript");
    VARIANT helpers = Text(AnsiToWide(PacText::HelperFunctions()));
    VARIANT script = Text(AnsiToWide(job->script));
    // The safe subset holds only when it is set before the language.
    bool ready = PutProperty(control, L"UseSafeSubset", Bool(true)) && PutProperty(control, L"Language", language) &&
                 PutProperty(control, L"AllowUI", Bool(false)) &&
                 PutProperty(control, L"Timeout", Long(static_cast<long>(PacEvaluator::kScriptTimeoutMs))) &&
                 Call(control, L"AddCode", DISPATCH_METHOD, {helpers}, nullptr) &&
                 Call(control, L"AddCode", DISPATCH_METHOD, {script}, nullptr);
    // Cleared whether or not the chain above stopped early, because all three strings were
    // allocated before it began.
    VariantClear(&language);
    VariantClear(&helpers);
    VariantClear(&script);
    VARIANT codeObject;
    VariantInit(&codeObject);
    // CodeObject exposes the script's global functions as methods, so FindProxyForURL can be
    // called by name with real arguments instead of being pasted into source text.
    if (ready && Call(control, L"CodeObject", DISPATCH_PROPERTYGET, {}, &codeObject) && codeObject.vt == VT_DISPATCH &&
        codeObject.pdispVal) {
        VARIANT url = Text(job->url), host = Text(job->host), answer;
        VariantInit(&answer);
        if (Call(codeObject.pdispVal, L"FindProxyForURL", DISPATCH_METHOD, {url, host}, &answer)) {
            // A result that is not a string is converted in place, so a number 5 becomes "5"; one
            // that cannot be converted leaves the code at kError.
            if (answer.vt == VT_BSTR || SUCCEEDED(VariantChangeType(&answer, &answer, 0, VT_BSTR))) {
                // A null BSTR counts as an empty string, and an empty answer is still kOk.
                job->result.assign(answer.bstrVal ? answer.bstrVal : L"", answer.bstrVal ? SysStringLen(answer.bstrVal) : 0);
                code = PacEvaluator::kOk;
            }
        }
        VariantClear(&url);
        VariantClear(&host);
        VariantClear(&answer);
    }
    VariantClear(&codeObject);
    control->Release();
    return code;
}

DWORD WINAPI EvaluateEntry(void* arg)
{
    PacJob* job = static_cast<PacJob*>(arg);
    if (SUCCEEDED(CoInitialize(nullptr))) {
        job->code = Evaluate(job);
        CoUninitialize();
    }
    // Signal before letting go: the worker's own reference keeps the event handle open while
    // SetEvent uses it.
    SetEvent(job->done);
    job->Release();
    return 0;
}

} // namespace

int PacEvaluator::FindProxyForURL(const std::string& script, const std::wstring& url, const std::wstring& host,
                                  std::wstring* result, uint32_t outerLimitMs)
{
    result->clear();
    g_EngineLog.Info(L"[P2SP_FindProxyForURL] 开始查找. URL: %s, Host: %s.", url.c_str(), host.c_str());
    PacJob* job = new PacJob;
    job->script = script;
    job->url = url;
    job->host = host;
    job->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = job->done ? CreateThread(nullptr, 0, &EvaluateEntry, job, 0, nullptr) : nullptr;
    if (!thread) {
        // No worker exists to drop the second reference, so the count is lowered first and this
        // one Release frees the job.
        job->refs = 1;
        job->Release();
        return kError;
    }
    int code;
    if (WaitForSingleObject(job->done, outerLimitMs) == WAIT_OBJECT_0) {
        code = job->code;
        if (code == kOk)
            *result = job->result;
    } else {
        // The script runs on; it no longer matters to anyone.
        SetThreadPriority(thread, THREAD_PRIORITY_IDLE);
        // The job's code and result are not read here, as the worker may still be writing them.
        code = kOverrun;
    }
    // Closing the handle does not stop the thread; an overrunning worker frees the job when it
    // ends.
    CloseHandle(thread);
    job->Release();
    if (code == kOk)
        g_EngineLog.Info(L"[P2SP_FindProxyForURL] 查找完成. Result: %s.", result->c_str());
    return code;
}
