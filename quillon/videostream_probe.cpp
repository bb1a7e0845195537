// The support probe (OnSupportDecode) and its log: each step of loading the
// drivers, choosing the device and making a context, written to Drovel.log
// on the desktop.
#include "videostream.h"

#include "cudaloader.h"
#include "cuvidloader.h"
#include "devicecontexts.h"
#include "platform.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

void VideoStream::writeLog(const char *pText, size_t nLength, bool bTruncate) {
    if (m_szLogPath[0] == '\0') return;
    m_pLogFile = platform::openLogFile(m_szLogPath, bTruncate);
    if (!m_pLogFile) return;
    if (!bTruncate) fseek(m_pLogFile, 0, SEEK_END);
    if (nLength) fwrite(pText, 1, nLength, m_pLogFile);
    fclose(m_pLogFile);
    m_pLogFile = nullptr;
}

void VideoStream::logf(bool bTruncate, const char *pFormat, ...) {
    char szLine[1024];
    va_list args;
    va_start(args, pFormat);
    int n = vsnprintf(szLine, sizeof szLine, pFormat, args);
    va_end(args);
    if (n < 0) return;
    // A line longer than the buffer is written as far as it fits.
    size_t nLength = (size_t)n < sizeof szLine ? (size_t)n : sizeof szLine - 1;
    writeLog(szLine, nLength, bTruncate);
}

int VideoStream::OnSupportDecode() {
    platform::debugTrace("CUDA OnSupportDecode IN\n");
    platform::LocalTime oTime = platform::localTime();

    memset(m_szLogPath, 0, sizeof m_szLogPath);
    char szDesktop[sizeof m_szLogPath];
    if (platform::desktopFolder(szDesktop, sizeof szDesktop)) {
        int n = snprintf(m_szLogPath, sizeof m_szLogPath, "%s%cDrovel.log", szDesktop, platform::kPathSeparator);
        // A path that does not fit is no path: no log rather than a wrong file.
        if (n < 0 || (size_t)n >= sizeof m_szLogPath) memset(m_szLogPath, 0, sizeof m_szLogPath);
    }

    logf(true, "\r\n[ %d - %d - %d - %d]\r\n", oTime.month, oTime.day, oTime.hour, oTime.minute);
    logf(false, "Whether to support cuda decode:\r\n");
    logf(false, "Init and Load nvcuda.dll:");
    platform::debugTrace("CUDA OnSupportDecode 440\n");

    if (loadCudaDriver(0, 4000, nullptr) != CUDA_SUCCESS) {
        logf(false, "fail!\r\n");
        return kProbeCudaLoad;
    }
    logf(false, "success!\r\n");

    logf(false, "Init and Load nvcuvid.dll:");
    if (loadCuvidDriver(0) != CUDA_SUCCESS) {
        logf(false, "fail!\r\n");
        return kProbeCuvidLoad;
    }
    logf(false, "success!\r\n");
    platform::debugTrace("CUDA OnSupportDecode 470\n");

    int nTccFlag = 0;
    if (!selectWddmDevice(&nTccFlag)) {
        logf(false, "Init OpenGL ,use Graphics Interop fail !\r\n");
        return kProbeDeviceScan;
    }
    logf(false, "Init opengl ,use Graphics Interop success !\r\n");

    int nChoice = chooseDevice(true);
    if (nChoice != kOk) return nChoice;
    platform::debugTrace("CUDA OnSupportDecode 523\n");

    // The device's shared context, as a handle takes it: a probe while
    // handles run makes no context of its own.
    devicecontexts::reserve({devicecontexts::Candidate{(int)m_oDevice, m_oDevice, 0}}, 0, &m_oLease);
    if (devicecontexts::take(&m_oLease) != CUDA_SUCCESS) {
        devicecontexts::release(&m_oLease);
        m_oContext = nullptr;
        logf(false, "Create CUDA Device Context fail! Do not  support CUDA decode !\r\n");
        return kProbeContext;
    }
    m_oContext = m_oLease.context;
    logf(false, "Create CUDA Device Context Success! Support CUDA decode !\r\n");
    platform::debugTrace("CUDA OnSupportDecode 539\n");

    devicecontexts::release(&m_oLease);
    m_oContext = nullptr;
    platform::debugTrace("CUDA OnSupportDecode OUT\n");
    return 1;
}
