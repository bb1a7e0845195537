// The exported functions' side of a handle that tests reach: the places
// where two calls on one handle meet.
#ifndef QUILLON_EXPORTS_H
#define QUILLON_EXPORTS_H

#include "quillon.h"

namespace exports {

enum TestPoint {
    // Reached under the handle's mutex: the hook must not wait there.
    kHandleBusy,   // a call (or the destroy) found another call in progress on its handle and is about to wait
    kHandleTaken,  // a call (or the destroy) has just taken its handle
    kHandleGiven,  // a call (or the destroy) is about to give its handle back
    // Reached with the handle held and no mutex: the hook may hold the call
    // here while others come.
    kCallEntered   // a call (or the destroy) holds its handle: no other call on it runs until it returns
};

// For tests: a hook called at each point, on the thread that reaches it, so
// that a test can hold one call at kCallEntered while another comes, and see
// in which order the handle changed hands. Null removes it.
void setTestHook(void (*pfnHook)(DecoderHandle handle, TestPoint ePoint));

}  // namespace exports

#endif
