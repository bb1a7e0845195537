// The CUDA contexts that Quillon's handles share: one per device, whoever
// asks for it, with a count of the handles on each device and of the device
// memory they are about to take. A context costs a few hundred MB of device
// memory and a noticeable time to make, so a host of many streams must not
// pay for one per stream.
//
// Where the driver has primary contexts, each handle retains the device's
// primary context once and releases it when it is done: the driver keeps
// the count, and the last release ends the context. A driver without them
// (or one that answers that it does not support them) gets one context per
// device made by Quillon itself, counted here and destroyed with the last
// handle on it.
//
// The table's lock is held only while a device is chosen and its context
// taken or given back, never around a handle's decoding work.
#ifndef QUILLON_DEVICECONTEXTS_H
#define QUILLON_DEVICECONTEXTS_H

#include "cudatypes.h"

#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace devicecontexts {

// A context a handle holds on one device. The same context for every handle
// of the device; each handle gives back its own lease.
struct Lease {
    int ordinal = -1;       // the device's ordinal; -1: nothing held
    CUdevice device = 0;
    CUcontext context = nullptr;
    size_t pending = 0;     // device memory recorded for the handle and not yet taken (see settle)
    bool reserved = false;  // counted on the device (reserve), to be given back by release
    bool first = false;     // the context was new for Quillon when this lease took it
};

// A device the set-up may use, and how fast it is (gpuGetMaxGflopsGLDeviceIdDRV's
// estimate, higher is faster).
struct Candidate {
    int ordinal;
    CUdevice device;
    int64_t score;
};

// Before any context of Quillon's has shown what a context costs, a device
// without one is taken to lose this much of its total memory to its first
// context (the few hundred MB that NVIDIA's drivers are reported to take).
const size_t cnContextCostEstimate = (size_t)300 << 20;

// Chooses the device for a handle that needs nNeed bytes of device memory
// and records the handle and its need there, in one step under the table's
// lock, so that two handles set up at once cannot both choose on a view
// that the other is about to change. Of several candidates the one with
// the most free memory after the need wins (free memory from cuMemGetInfo
// in the shared context where Quillon holds one; elsewhere the total memory
// less what a context costs), then the one with the fewest handles, then
// the fastest; one candidate is simply taken. The need stays recorded
// against the device until settle. Returns the chosen ordinal (-1 without
// candidates: nothing recorded).
int reserve(const std::vector<Candidate> &rCandidates, size_t nNeed, Lease *pLease);

// Takes the context of the reserved device for the lease: the device's
// primary context retained, or Quillon's own context of the device (made
// by the first lease). Not current on any thread afterwards. Returns the
// result of the driver call that retained or made it.
CUresult take(Lease *pLease);

// The handle's decoder and buffers exist (or could not be made): its
// recorded need is now in the driver's free memory, or never will be.
void settle(Lease *pLease);

// Gives back all the lease holds: its need, its place among the device's
// handles and its share of the context; the last share ends the context.
// Returns the driver's result of that release (success for a lease that
// holds nothing).
CUresult release(Lease *pLease);

// Notes what the context of a device was found to cost: the device memory
// in use just after Quillon took the first context there (total less free).
// The least seen is what a device without a context is taken to lose.
void noteContextCost(size_t nBytes);

// Free and total device memory in the current context, as cuMemGetInfo
// tells it; false when it cannot be read.
bool memoryInfo(size_t *pFree, size_t *pTotal);

// The device memory of a decoder's surfaces, as a driver lays them out
// (rows of NV12, pitch rounded up to 256 bytes): an estimate for the
// choice and for the message when there is not enough.
size_t decoderBytes(unsigned long nWidth, unsigned long nHeight, unsigned long nDecodeSurfaces,
                    unsigned long nOutputSurfaces);

// The message for a decoder that did not fit, on standard output: what was
// asked and what the device has free (its context current on this thread).
void reportDecoderOutOfMemory(int nOrdinal, unsigned long nWidth, unsigned long nHeight,
                              unsigned long nDecodeSurfaces, unsigned long nOutputSurfaces);

// The message for a context that could not be had for want of memory, on
// standard output: what a context is taken to cost and the device's size
// (its free memory cannot be read without a context).
void reportContextOutOfMemory(int nOrdinal, CUdevice oDevice);

// A handle's own stream for its copies, so that waiting for them waits for
// no other handle's: null (the default stream) when the driver makes none.
// In the current context.
CUstream createStream();
void destroyStream(CUstream oStream);
CUresult synchronizeStream(CUstream oStream);

}  // namespace devicecontexts

#endif
