// The machine id: a digest of the processor identification, a disk serial number and a
// network adapter address, 32 lower-case hexadecimal digits, cached in the registry with a
// check value (HKLM "Software\Wardel\Tidewell", value "mid").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the id's hardware values come from. The default answers from the machine (CPUID,
// device I/O, the registry's network cards, NetBIOS, the registry cache); tests feed values.
class MachineHardware
{
public:
    virtual ~MachineHardware() {}

    // Leaf 0 or 1 of CPUID into {eax, ebx, ecx, edx}; false when the processor has none.
    virtual bool Cpuid(uint32_t leaf, uint32_t regs[4]);
    // A device opened with the given access and share mode; null when it cannot be opened.
    virtual void* OpenDevice(const char* path, uint32_t access, uint32_t share);
    virtual bool Control(void* device, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* returned);
    virtual void CloseDevice(void* device);
    // The "ServiceName" values of the subkeys of the registry's network card list.
    virtual std::vector<std::string> NetworkCardServices();
    // The first LANA's adapter address through NetBIOS.
    virtual bool NetbiosAddress(uint8_t address[6]);
    // The cached value (at most 1024 bytes), empty when missing; and its store.
    virtual std::string ReadCache();
    virtual void WriteCache(const std::string& value);
};

// The id's digest of a text (only its first 259 characters count): MD5 finished twice on one
// context, as 32 lower-case hexadecimal digits. Stored ids depend on this exact procedure.
std::string MachineIdDigest(const std::string& text);

// The parts of the hardware text.
std::string MachineProcessorPart(MachineHardware& hardware);
std::string MachineDiskSerial(MachineHardware& hardware);
std::string MachineAdapterAddress(MachineHardware& hardware);
// The hardware text: processor part, disk serial and adapter address; "Mid2Failed" when all
// three are empty.
std::string MachineHardwareText(MachineHardware& hardware);

// Computes the id into buffer (nothing when length is below 32): from the cache when its
// check holds, else from the hardware, caching the result.
void ComputeMachineId(char* buffer, int length, MachineHardware& hardware);
void ComputeMachineId(char* buffer, int length);
// 1, or 0 when the buffer is missing or the length is 0; at most length - 1 characters.
int GetMachineIdW(wchar_t* buffer, int length);
int GetMachineIdA(char* buffer, int length);
