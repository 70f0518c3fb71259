// The network thread and its engine-wide switches.
#pragma once

class AsyncNetwork
{
public:
    // Traffic control: while on, HTTP connections stop reading bodies.
    static void StartTrafficControl();
    static void StopTrafficControl();
    static bool IsTrafficControlled();
};
