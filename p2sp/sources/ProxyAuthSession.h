// What one HTTP connection keeps of its proxy authentication between the opening message and
// the answer to the proxy's challenge (for Negotiate, the security context). The connection
// owns it and destroys it with itself or when it is reset.
#pragma once

class ProxyAuthSession
{
public:
    virtual ~ProxyAuthSession() = default;
};
