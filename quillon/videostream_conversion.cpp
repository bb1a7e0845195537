// Packet conversion: the host's length-prefixed units into the start-code
// form the parser reads, with the parameter sets in front of an IDR picture,
// and the table of those sets that a packet's own sets update.
#include "videostream.h"

#include "codecsyntax.h"

#include <string.h>

int VideoStream::convertPacket(const unsigned char *pPacket, int nPacketSize, const unsigned char *pHeader,
                               int nHeaderLength, unsigned char *pOut, bool bFirstPicture,
                               const codec::Syntax &rSyntax) {
    enum { kNone, kIdr, kSlice } eOutcome = kNone;
    size_t nSize = nPacketSize > 0 ? (size_t)nPacketSize : 0;
    size_t nPosition = 0;
    const size_t nShortest = 4 + rSyntax.headerBytes();
    // Find the first slice: it decides whether the stored header goes in.
    while (pPacket && nSize - nPosition >= nShortest) {
        const unsigned char *p = pPacket + nPosition;
        if (p[0] != 0) break;
        size_t nUnitLength = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | (size_t)p[3];
        // The header bytes are there; the unit may still run past the packet.
        codec::UnitKind eKind = rSyntax.kindOf(p + 4, nSize - nPosition - 4);
        if (eKind == codec::UnitKind::kRandomAccessSlice) {
            eOutcome = kIdr;
            break;
        }
        if (eKind == codec::UnitKind::kSlice) {
            eOutcome = kSlice;
            break;
        }
        if (nUnitLength > nSize - nPosition - 4) break;
        nPosition += 4 + nUnitLength;
    }

    // Every unit of the packet goes to the parser: parameter sets and SEI
    // that come in-band (a new PPS in a P picture, the sets and recovery
    // point of a stream joined mid-way) are what the pictures behind them
    // are decoded with. The stored header goes in front of every IDR
    // picture, as hosts that send their parameter sets only at init rely
    // on, and in front of the stream's first picture whatever it is; behind
    // an access unit delimiter, which must stay the first unit.
    const bool bHeader = (eOutcome != kSlice || bFirstPicture) && nHeaderLength > 0;
    size_t nLead = 0;
    if (pPacket && nSize >= nShortest && pPacket[0] == 0 &&
        rSyntax.kindOf(pPacket + 4, nSize - 4) == codec::UnitKind::kDelimiter) {
        size_t nUnitLength = ((size_t)pPacket[1] << 16) | ((size_t)pPacket[2] << 8) | (size_t)pPacket[3];
        if (nUnitLength <= nSize - 4) nLead = 4 + nUnitLength;
    }
    if (!bHeader) nLead = 0;

    size_t nWritten = 0;
    if (nLead > 0) {
        memcpy(pOut, pPacket, nLead);
        pOut[1] = 0;
        pOut[2] = 0;
        pOut[3] = 1;
        nWritten = nLead;
    }
    if (bHeader) {
        memcpy(pOut + nWritten, pHeader, (size_t)nHeaderLength);
        nWritten += (size_t)nHeaderLength;
    }
    size_t nRewriteFrom = nWritten;
    size_t nRest = nSize - nLead;
    if (nRest > 0) memcpy(pOut + nWritten, pPacket + nLead, nRest);
    nWritten += nRest;

    // Length prefixes into start codes, in place; stop at the first prefix
    // that is malformed or does not fit.
    size_t q = nRewriteFrom;
    while (nWritten - q >= 4 && pOut[q] == 0) {
        size_t nUnitLength = ((size_t)pOut[q + 1] << 16) | ((size_t)pOut[q + 2] << 8) | (size_t)pOut[q + 3];
        pOut[q + 1] = 0;
        pOut[q + 2] = 0;
        pOut[q + 3] = 1;
        if (nUnitLength > nWritten - q - 4) break;
        q += 4 + nUnitLength;
    }
    return (int)nWritten;
}

const unsigned char *VideoStream::idrHeader() const {
    return m_bStreamParameterSets ? m_aStreamHeader.data() : m_aSequenceHeader;
}

size_t VideoStream::idrHeaderLength() const {
    return m_bStreamParameterSets ? m_aStreamHeader.size() : (size_t)m_nSequenceHeaderLength;
}

bool VideoStream::stageParameterSets(const unsigned char *pPacket, size_t nSize,
                                     std::vector<ParameterSet> *pTable, std::vector<unsigned char> *pHeader) const {
    const std::vector<ParameterSet> *pCurrent = &m_aParameterSets;
    bool bChanged = false;
    size_t nPosition = 0;
    // Every SPS and PPS of the packet, wherever it stands: the table must
    // hold what the parser has been given last, since the header made of it
    // goes in front of the next IDR picture.
    while (pPacket && nSize - nPosition >= 5) {
        const unsigned char *p = pPacket + nPosition;
        if (p[0] != 0) break;
        size_t nUnitLength = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | (size_t)p[3];
        if (nUnitLength > nSize - nPosition - 4 || nUnitLength == 0) break;
        nPosition += 4 + nUnitLength;
        const unsigned char *pUnit = p + 4;
        if (nUnitLength < m_pSyntax->headerBytes()) continue;
        if (m_pSyntax->kindOf(pUnit, nUnitLength) != codec::UnitKind::kParameterSet) continue;
        int nType = m_pSyntax->unitType(pUnit);
        // A unit longer than the standard's syntax can make a set is not
        // kept for the header: the parser still gets it in its packet, and
        // may make of it what a decoder makes of such a set.
        if (nUnitLength > m_pSyntax->longestParameterSet(nType)) continue;
        int nId = m_pSyntax->parameterSetId(pUnit, nUnitLength);
        if (nId < 0) continue;

        const ParameterSet *pSame = nullptr;
        for (const ParameterSet &r : *pCurrent)
            if (r.type == nType && r.id == nId) pSame = &r;
        if (pSame && pSame->unit.size() == nUnitLength && memcmp(pSame->unit.data(), pUnit, nUnitLength) == 0)
            continue;
        if (!bChanged) {
            *pTable = m_aParameterSets;
            pCurrent = pTable;
            bChanged = true;
        }
        std::vector<ParameterSet> &rTable = *pTable;
        bool bReplaced = false;
        for (ParameterSet &r : rTable)
            if (r.type == nType && r.id == nId) {
                r.unit.assign(pUnit, pUnit + nUnitLength);
                bReplaced = true;
            }
        if (bReplaced) continue;
        ParameterSet oSet;
        oSet.type = nType;
        oSet.id = nId;
        oSet.unit.assign(pUnit, pUnit + nUnitLength);
        // In the order a parser needs them: by rank, so that the sets a set
        // refers to come before it (every PPS behind the SPS it names), and
        // by id within a rank. A new set goes behind every set of a lower
        // rank and every one of its own rank with a lower id; the host's
        // other units (id -1) stay where they came.
        const int nRank = m_pSyntax->headerRank(nType);
        size_t nAt = 0;
        for (size_t i = 0; i < rTable.size(); ++i) {
            if (rTable[i].id < 0) continue;
            const int nOtherRank = m_pSyntax->headerRank(rTable[i].type);
            if (nOtherRank < nRank || (nOtherRank == nRank && rTable[i].id < nId)) nAt = i + 1;
        }
        rTable.insert(rTable.begin() + (long)nAt, oSet);
    }
    if (!bChanged) return false;

    std::vector<unsigned char> aHeader;
    for (const ParameterSet &r : *pTable) {
        static const unsigned char acStartCode[4] = {0, 0, 0, 1};
        aHeader.insert(aHeader.end(), acStartCode, acStartCode + 4);
        aHeader.insert(aHeader.end(), r.unit.begin(), r.unit.end());
    }
    pHeader->swap(aHeader);
    return true;
}
