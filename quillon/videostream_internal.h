// What the files of VideoStream share and nothing else needs: the freeing of
// a packet node (the decoding thread and the release) and the test hook's
// places (the packet list and the frame output).
#ifndef QUILLON_VIDEOSTREAM_INTERNAL_H
#define QUILLON_VIDEOSTREAM_INTERNAL_H

#include "videostream.h"

#include <atomic>
#include <stdlib.h>

namespace videostream {

inline void freeNode(PacketNode *pNode) {
    free(pNode->data);
    free(pNode);
}

// Set by VideoStream::setTestHook; null outside the tests that hold a thread.
extern std::atomic<void (*)(VideoStream *, VideoStream::TestPoint)> g_pfnTestHook;

inline void testPoint(VideoStream *pStream, VideoStream::TestPoint ePoint) {
    void (*pfn)(VideoStream *, VideoStream::TestPoint) = g_pfnTestHook.load(std::memory_order_acquire);
    if (pfn) pfn(pStream, ePoint);
}

}  // namespace videostream

#endif
