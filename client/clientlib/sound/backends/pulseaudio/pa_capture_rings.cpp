#include "pa_capture_rings.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "../kiv_assert.h"
#include "pa_messages.h"

namespace {

const double kFramesPerMs = 48.0;
const int64_t kNoSkip = INT64_MIN;

}  // namespace

CaptureRings::CaptureRings()
    : m_EchoActive(false),
      m_EchoPacingOff(false),
      m_CapturesWithoutEcho(0),
      m_EchoAssociation(0),
      m_EchoBuffer(nullptr),
      m_EchoBufferSize(0),
      m_EchoFrames(0),
      m_EchoReadPos(0),
      m_EchoChannelCount(0),
      m_RingFrames(0),
      m_RingReadPos(0),
      m_RingTrimCount(kTrimStart),
      m_RingMinFill(kNoMinimum),
      m_CaptureIndex(0),
      m_EchoIndex(0),
      m_Paired(false),
      m_EchoOffset(0),
      m_CaptureSkipUntil(kNoSkip),
      m_SlipRemaining(0),
      m_FramesSinceSlip(0),
      m_RealignReason(nullptr),
      m_EstimateCount(0),
      m_CheckCount(0),
      m_FarEstimates(0),
      m_EchoScratch(nullptr),
      m_CaptureHistory(kHistoryFrames),
      m_EchoHistory(kHistoryFrames),
      m_FloorMoveCount(0),
      m_ReportCount(0),
      m_ReportsUsableFrom(0),
      m_EchoFeedUnderflowAt(INT64_MIN / 2),
      m_RepeatFirstEcho(false)
{
}

CaptureRings::~CaptureRings()
{
    free(m_EchoBuffer);
    free(m_EchoScratch);
}

void* CaptureRings::allocateCopy(size_t bytes)
{
    return malloc(bytes);
}

void CaptureRings::pairingChanged(const char*, int64_t, double) {}

void CaptureRings::storeNewSamples(const void* data, size_t len)
{
    const size_t frames = len / 2;
    if (frames == 0)
        return;  // nothing whole to place (and an empty fragment may come without data)
    m_CaptureHistory.store(static_cast<uint64_t>(m_CaptureIndex), static_cast<const int16_t*>(data),
                           static_cast<unsigned>(frames), 1);
    // The newest samples of an oversized fragment: they are the ones the next fragment
    // follows, so the ring stays one unbroken span of the stream.
    const size_t keep = std::min(frames, static_cast<size_t>(kRingSamples));
    // Samples wait for their echo only as long as the ring holds them: those the fragment
    // would push out go to the host now, with silence for the echo not come yet (skipped when
    // it comes). An echo stream 100 ms behind its pairing (a monitor late under load, a
    // pairing moved on) otherwise had every sample pushed out unheard, for as long as it
    // lasted, while its echo kept arriving and the pacing never gave up.
    // No block is larger than any other delivery's.
    int64_t pushedOut = static_cast<int64_t>(m_RingFrames) + static_cast<int64_t>(keep) - kRingSamples;
    while (pushedOut > 0 && m_RingFrames > 0 && m_Paired && m_EchoActive && !m_EchoPacingOff) {
        const int32_t delivered =
            deliverFrames(static_cast<int32_t>(std::min<int64_t>({pushedOut, m_RingFrames, kRingSamples - kReserve})));
        pushedOut -= delivered;
    }
    const uint8_t* from = data ? static_cast<const uint8_t*>(data) + 2 * (frames - keep) : nullptr;
    appendFrames(reinterpret_cast<uint8_t*>(m_Ring), kRingBytes, 2, m_RingReadPos, m_RingFrames, from, 2 * keep,
                 [this](int32_t count) { dropRingFrames(count); });
    m_RingFrames += static_cast<int32_t>(keep);
    m_CaptureIndex += static_cast<int64_t>(frames);
}

void CaptureRings::dropUnpaired()
{
    if (!m_Paired)
        return;
    const int64_t oldest = m_CaptureIndex - m_RingFrames;
    if (m_CaptureSkipUntil > oldest)
        dropRingFrames(static_cast<int32_t>(std::min<int64_t>(m_RingFrames, m_CaptureSkipUntil - oldest)));
    const int64_t stale = echoCursor() - echoOldest();
    if (stale > 0)
        dropEchoFrames(static_cast<int32_t>(std::min<int64_t>(m_EchoFrames, stale)));
}

void CaptureRings::deliverStoredSamples()
{
    dropUnpaired();
    watchEcho();
    if (m_RingFrames <= kReserve)
        return;
    int32_t count = m_RingFrames - kReserve;
    if (m_EchoActive && !m_EchoPacingOff) {
        if (++m_CapturesWithoutEcho > kMaxCapturesWithoutEcho)
            m_EchoPacingOff = true;
        else if (m_Paired)
            count = static_cast<int32_t>(std::min<int64_t>(count, std::max<int64_t>(0, m_EchoIndex - echoCursor())));
    }
    if (count <= 0)
        return;
    deliverFrames(count);
}

int32_t CaptureRings::deliverFrames(int32_t count)
{
    const int16_t* block = m_Ring + m_RingReadPos;
    int16_t* copy = nullptr;
    if (m_RingReadPos + count > kRingSamples) {
        const int32_t first = kRingSamples - m_RingReadPos;
        copy = static_cast<int16_t*>(allocateCopy(2 * static_cast<size_t>(count)));
        if (copy) {
            memcpy(copy, m_Ring + m_RingReadPos, 2 * static_cast<size_t>(first));
            memcpy(copy + first, m_Ring, 2 * static_cast<size_t>(count - first));
            block = copy;
        } else {
            // Without memory for the copy, the host gets the samples up to the ring's end in
            // place; the rest stays in the ring, in order, for the next delivery.
            count = first;
        }
    }

    kivsoundbackend_captureParams echo;
    bool echoNeedsRelease = false;
    if (m_Paired)
        slipIfDue(count);
    if (getEchoSamples(count, &echo, &echoNeedsRelease)) {
        if (stallSuspected()) {
            memset(m_EchoScratch, 0, 2 * static_cast<size_t>(m_EchoChannelCount) * static_cast<size_t>(count));
            echo.samples = reinterpret_cast<int16_t*>(m_EchoScratch);
        }
        deliverToHost(block, count, &echo);
    } else {
        deliverToHost(block, count, nullptr);
    }
    free(copy);
    dropRingFrames(count);
    m_FramesSinceSlip += count;
    dropUnpaired();
    return count;
}

void CaptureRings::slipIfDue(int32_t count)
{
    if (m_SlipRemaining == 0 || m_FramesSinceSlip < kSlipSpacingFrames)
        return;
    if (m_SlipRemaining > 0) {
        // Skipping a frame must not leave the block a frame short when the echo at hand only
        // just covers it; the slip waits for a delivery with one to spare.
        if (m_EchoIndex - echoCursor() < static_cast<int64_t>(count) + 1 && !m_EchoPacingOff)
            return;
        ++m_EchoOffset;
        --m_SlipRemaining;
        dropUnpaired();
    } else {
        --m_EchoOffset;
        ++m_SlipRemaining;
        m_RepeatFirstEcho = true;
    }
    m_FramesSinceSlip = 0;
}

void CaptureRings::trackRingFill()
{
    // Samples that wait for their echo are not latency the trim could take away: dropped,
    // their echo would be skipped and the samples after them would wait just as long. Only
    // what could have gone out counts.
    int32_t fill = m_RingFrames;
    if (m_Paired && m_EchoActive && !m_EchoPacingOff) {
        const int64_t ready = std::max<int64_t>(0, m_EchoIndex - echoCursor());
        fill = static_cast<int32_t>(std::min<int64_t>(fill, kReserve + ready));
    }
    m_RingMinFill = std::min(m_RingMinFill, fill);
    if (++m_RingTrimCount > kTrimWindow) {
        const int32_t excess = m_RingMinFill - kReserve;
        if (excess > 0) {
            dropRingFrames(excess);
            dropUnpaired();  // their echo frames go with them
        }
        m_RingMinFill = kNoMinimum;
        m_RingTrimCount = 0;
    }
}

void CaptureRings::dropRingFrames(int32_t count)
{
    if (count <= 0)
        return;
    KIV_ASSERT(count <= m_RingFrames);
    m_RingReadPos += count;
    if (m_RingReadPos >= kRingSamples)
        m_RingReadPos -= kRingSamples;
    m_RingFrames -= count;
}

int32_t CaptureRings::echoCapacityFrames() const
{
    return m_EchoChannelCount > 0 ? m_EchoBufferSize / (2 * m_EchoChannelCount) : 0;
}

void CaptureRings::copyEchoSpan(uint8_t* dst, int64_t from, int32_t n) const
{
    const size_t frameBytes = 2 * static_cast<size_t>(m_EchoChannelCount);
    const int32_t capacity = echoCapacityFrames();
    const int64_t heldFrom = std::max(from, echoOldest());
    const int64_t heldTo = std::min(from + n, m_EchoIndex);
    if (heldTo <= heldFrom) {
        memset(dst, 0, n * frameBytes);
        return;
    }
    const size_t before = static_cast<size_t>(heldFrom - from);
    const size_t held = static_cast<size_t>(heldTo - heldFrom);
    memset(dst, 0, before * frameBytes);
    int32_t pos = m_EchoReadPos + static_cast<int32_t>(heldFrom - echoOldest());
    if (pos >= capacity)
        pos -= capacity;
    const size_t first = std::min(held, static_cast<size_t>(capacity - pos));
    memcpy(dst + before * frameBytes, m_EchoBuffer + pos * frameBytes, first * frameBytes);
    memcpy(dst + (before + first) * frameBytes, m_EchoBuffer, (held - first) * frameBytes);
    memset(dst + (before + held) * frameBytes, 0, (n - before - held) * frameBytes);
}

bool CaptureRings::getEchoSamples(int32_t wanted, kivsoundbackend_captureParams* echo, bool* needsRelease)
{
    echo->owner = m_EchoAssociation;
    *needsRelease = false;
    if (!m_Paired || wanted <= 0 || !m_EchoScratch) {
        echo->sampleCount = 0;
        echo->samples = nullptr;
        return false;
    }
    KIV_ASSERT(wanted <= echoCapacityFrames());
    echo->sampleCount = wanted;
    const size_t frameBytes = 2 * static_cast<size_t>(m_EchoChannelCount);
    const int64_t from = echoCursor();
    const bool repeat = m_RepeatFirstEcho;
    m_RepeatFirstEcho = false;
    if (!repeat && from >= echoOldest() && from + wanted <= m_EchoIndex) {
        int32_t pos = m_EchoReadPos + static_cast<int32_t>(from - echoOldest());
        if (pos >= echoCapacityFrames())
            pos -= echoCapacityFrames();
        if (pos + wanted <= echoCapacityFrames()) {
            echo->samples = reinterpret_cast<int16_t*>(m_EchoBuffer + pos * frameBytes);
            return true;
        }
    }
    if (repeat) {
        // The frame before the cursor went out already: the first one it has is used twice.
        copyEchoSpan(m_EchoScratch, from + 1, 1);
        copyEchoSpan(m_EchoScratch + frameBytes, from + 1, wanted - 1);
    } else {
        copyEchoSpan(m_EchoScratch, from, wanted);
    }
    echo->samples = reinterpret_cast<int16_t*>(m_EchoScratch);
    return true;
}

void CaptureRings::dropEchoFrames(int32_t count)
{
    if (count <= 0)
        return;
    KIV_ASSERT(count <= m_EchoFrames);
    m_EchoReadPos += count;
    const int32_t capacity = echoCapacityFrames();
    if (m_EchoReadPos >= capacity)
        m_EchoReadPos -= capacity;
    m_EchoFrames -= count;
}

int64_t CaptureRings::centralEstimate()
{
    int64_t* const end = m_Estimates + m_EstimateCount;
    int64_t* const middle = m_Estimates + m_EstimateCount / 2;
    std::nth_element(m_Estimates, middle, end);
    const int64_t median = *middle;
    int64_t sum = 0, n = 0;
    for (const int64_t* e = m_Estimates; e != end; ++e) {
        if (*e - median <= 4 * kFramesPerMs && median - *e <= 4 * kFramesPerMs) {
            sum += *e;
            ++n;
        }
    }
    return static_cast<int64_t>(floor(static_cast<double>(sum) / static_cast<double>(n) + 0.5));
}

void CaptureRings::observeEchoOffset(double zeroLeadOffset)
{
    // A larger offset pairs a captured frame with later echo: the reference comes earlier
    // than its echo, by that much more.
    const int64_t estimate = static_cast<int64_t>(floor(zeroLeadOffset + 0.5)) + m_LeadMarginFrames;
    if (m_Paired && !m_RealignReason) {
        followFloors(estimate);
        if (m_CaptureIndex < m_ReportsUsableFrom)
            return;  // still swinging from a stall
    }
    const double marginMs = m_LeadMarginFrames / kFramesPerMs;
    if (!m_Paired || m_RealignReason) {
        const char* why = m_RealignReason ? m_RealignReason : pa_text::kReasonEchoStarted;
        if (!m_Paired && m_PairOnFloors) {
            int64_t byFloors = 0;
            if (floorsPairing(&byFloors)) {
                setPairing(byFloors + m_LeadMarginFrames, why);
                return;
            }
            if (m_CaptureIndex < m_FloorPairingUntil)
                return;
        }
        m_Estimates[m_EstimateCount++] = estimate;
        if (m_EstimateCount < kAlignEstimates)
            return;
        // Right after a stall the reports are still settling (the server works off what piled
        // up): estimates that disagree by more than a realignment's distance set nothing, the
        // older half goes and the newer ones wait for company. A server whose reports never
        // agree that well is paired all the same after a few rounds (counted in
        // m_FarEstimates until then).
        const auto range = std::minmax_element(m_Estimates, m_Estimates + m_EstimateCount);
        if (*range.second - *range.first > kRealignFrames && ++m_FarEstimates < kSettleRounds) {
            const int32_t keep = m_EstimateCount / 2;
            std::copy(m_Estimates + m_EstimateCount - keep, m_Estimates + m_EstimateCount, m_Estimates);
            m_EstimateCount = keep;
            return;
        }
        setPairing(centralEstimate(), why);
        return;
    }
    const int64_t headed = headedOffset();
    if (estimate - headed > kRealignFrames || headed - estimate > kRealignFrames) {
        if (++m_FarEstimates < kRealignAfter)
            return;
        int64_t byFloors = 0;
        const bool floorsTell = floorsMove(&byFloors);
        if (floorsTell ? llabs(byFloors) < kRealignFrames / 2 : llabs(estimate - headed) <= kUnconfirmedRealignFrames) {
            // Neither stream lost or skipped a frame: it is the reports that moved. Or the
            // floors cannot tell yet (see kUnconfirmedRealignFrames).
            m_FarEstimates = 0;
            return;
        }
        if (floorsTell) {
            // The floors measured the move to a fraction of a ms; the reports that saw it are
            // off by several ms on PipeWire, which a realignment from them would keep. They
            // stay that far off for seconds, as after a stall, and kept in, confirmed the next
            // floor that moved by a quantum while the audio stayed (a late hand-over).
            m_ReportsUsableFrom = m_CaptureIndex + kStallSettleFrames;
            movePairing(byFloors, pa_text::kReasonStreamsMoved);
            return;
        }
        requestRealignment(pa_text::kReasonStreamsMoved);
        return;
    }
    m_FarEstimates = 0;
    m_Estimates[m_EstimateCount++] = estimate;
    if (m_EstimateCount < kCheckEstimates)
        return;
    const int64_t central = centralEstimate();
    m_EstimateCount = 0;
    if (m_CheckCount == kDriftHistory) {
        std::copy(m_CheckCentrals + 1, m_CheckCentrals + kDriftHistory, m_CheckCentrals);
        --m_CheckCount;
    }
    m_CheckCentrals[m_CheckCount++] = central;
    const int64_t error = central - headed;
    if ((error > kDriftFrames || error < -kDriftFrames) && checksShowDrift(error) && floorsConfirm(error)) {
        m_SlipRemaining += error;
        pairingChanged(pa_text::kReasonClockDrift, error, marginMs);
    }
}

bool CaptureRings::floorsPairing(int64_t* zeroLeadOffset)
{
    if (m_FloorPairingUntil < 0)
        m_FloorPairingUntil = m_CaptureIndex + kFloorPairingWaitFrames;
    if (!m_CaptureArrivals.steadyFor(kFloorPairingFrames) || !m_EchoArrivals.steadyFor(kFloorPairingFrames))
        return false;
    // A captured frame arrives as long after its recording as an echo frame after its playing
    // (one graph hands both over at the end of the same cycle): the frames whose floors meet
    // were recorded and played together.
    *zeroLeadOffset = m_CaptureArrivals.floor() - m_EchoArrivals.floor();
    return true;
}

void CaptureRings::setPairing(int64_t offset, const char* why)
{
    m_EchoOffset = offset;
    int64_t placed;
    if (m_RealignReason && placeByEcho(m_EchoOffset, &placed))
        m_EchoOffset = placed;
    m_Watch.rest(m_CaptureIndex, kFramesPerMs * 1000.0);
    m_Paired = true;
    m_RealignReason = nullptr;
    m_CaptureSkipUntil = kNoSkip;
    m_SlipRemaining = 0;
    clearChecks();
    m_FarEstimates = 0;
    m_RepeatFirstEcho = false;
    m_EstimateCount = 0;
    m_FloorPairingUntil = -1;
    // The reports have just placed both streams, jumps and all (an overflow drops frames as a
    // stall does): the floors start from where the streams are now, or a jump the reports took
    // in would move the pairing once more when it is confirmed.
    m_CaptureArrivals.forget();
    m_EchoArrivals.forget();
    forgetFloorBaseline();
    dropUnpaired();
    pairingChanged(why, 0, m_LeadMarginFrames / kFramesPerMs);
}

bool CaptureRings::checksShowDrift(int64_t error) const
{
    if (m_CheckCount < kDriftChecks)
        return false;
    // Drift spreads its move evenly over the checks, a third of it in each third of them; a
    // step puts it all in one third and leaves the other two flat within a check's noise. A
    // quarter per third tells the two apart with room for that noise either way.
    const int32_t last = m_CheckCount - 1;
    const int64_t sign = error > 0 ? 1 : -1;
    const int64_t total = sign * (m_CheckCentrals[last] - m_CheckCentrals[0]);
    if (2 * total < sign * error)
        return false;  // the checks held do not explain the error
    const int32_t marks[] = {0, last / 3, (2 * last) / 3, last};
    for (int i = 0; i < 3; ++i) {
        if (4 * sign * (m_CheckCentrals[marks[i + 1]] - m_CheckCentrals[marks[i]]) < total)
            return false;
    }
    return true;
}

bool CaptureRings::floorsMove(int64_t* move)
{
    if (!m_CaptureArrivals.settled() || !m_EchoArrivals.settled())
        return false;
    const int64_t difference = m_CaptureArrivals.floor() - m_EchoArrivals.floor();
    if (!m_FloorBaseline.set) {
        m_FloorBaseline.set = true;
        m_FloorBaseline.offset = headedOffset();
        m_FloorBaseline.floorDifference = difference;
    }
    // A stream that skipped frames has its floor that much higher, and a captured frame's
    // echo that much further on (see stallSeen).
    *move = m_FloorBaseline.offset + difference - m_FloorBaseline.floorDifference - headedOffset();
    return true;
}

int64_t CaptureRings::reportMean(int32_t from, int32_t count) const
{
    int64_t sum = 0;
    for (int32_t i = from; i < from + count; ++i)
        sum += m_ReportHistory[i];
    return sum / count;
}

void CaptureRings::followFloors(int64_t estimate)
{
    int64_t move = 0;
    if (!floorsMove(&move)) {
        m_FloorMoveCount = 0;
        m_ReportCount = 0;
        return;
    }
    if (m_FloorMoveCount == kFloorHistory) {
        std::copy(m_FloorMoves + 1, m_FloorMoves + kFloorHistory, m_FloorMoves);
        --m_FloorMoveCount;
    }
    m_FloorMoves[m_FloorMoveCount++] = move;
    if (m_ReportCount == kReportHistory) {
        std::copy(m_ReportHistory + 1, m_ReportHistory + kReportHistory, m_ReportHistory);
        --m_ReportCount;
    }
    m_ReportHistory[m_ReportCount++] = estimate;
    if (llabs(move) < kFloorStepFrames || m_FloorMoveCount < kFloorSteadyChecks)
        return;
    for (int32_t i = m_FloorMoveCount - kFloorSteadyChecks; i < m_FloorMoveCount; ++i) {
        if (llabs(m_FloorMoves[i] - move) > kFloorSteadyFrames)
            return;
    }
    // A full history that began near the current move is a creep (drift), not a step.
    const int64_t step = m_FloorMoveCount == kFloorHistory ? move - m_FloorMoves[0] : move;
    if (llabs(step) < kFloorStepFrames)
        return;
    // A latency that grew, unless the reports moved too.
    if (m_ReportCount < 2 * kFloorSteadyChecks)
        return;
    const int64_t reported =
        reportMean(m_ReportCount - kFloorSteadyChecks, kFloorSteadyChecks) - reportMean(0, kFloorSteadyChecks);
    if (step > 0 ? 2 * reported < step : 2 * reported > step)
        return;
    if (m_CaptureArrivals.lastAt - m_EchoFeedUnderflowAt > kUnderflowFollowFrames)
        return;
    movePairing(move, pa_text::kReasonStreamsMoved);
}

bool CaptureRings::floorsConfirm(int64_t error)
{
    int64_t moved = 0;
    if (!floorsMove(&moved))
        return true;
    return error > 0 ? 2 * moved >= error : 2 * moved <= error;
}

void CaptureRings::movePairing(int64_t move, const char* why)
{
    forgetEstimates();
    move = onGraphGrain(move);
    int64_t placed;
    bool located = placeByEcho(m_EchoOffset + move, &placed);
    // A move beyond the span searched around it may not be the audio's at all: the echo may
    // still lie where the pairing has it (PipeWire under load: floors two quanta off while the
    // audio stayed).
    if (!located && llabs(move) > kPlaceSpanFrames)
        located = placeByEcho(m_EchoOffset, &placed);
    if (located && placed != m_EchoOffset + move) {
        // The floors' move was not the audio's (a hand-over late for good, a latency that
        // grew): they start again from where the streams are now.
        forgetFloorBaseline();
        move = placed - m_EchoOffset;
        if (move == 0)
            return;
    }
    shiftPairing(move, why);
}

void CaptureRings::shiftPairing(int64_t move, const char* why)
{
    m_EchoOffset += move;
    m_Watch.rest(m_CaptureIndex, kFramesPerMs * 1000.0);
    m_RepeatFirstEcho = false;
    dropUnpaired();
    pairingChanged(why, 0, m_LeadMarginFrames / kFramesPerMs);
}

bool CaptureRings::placeByEcho(int64_t offset, int64_t* placed) const
{
    int64_t lead;
    double score;
    if (!m_Watch.lead(&lead, &score))
        return false;
    // Captured frames whose echo frames have all come.
    const int64_t to = std::min(m_CaptureIndex, m_EchoIndex - (offset - lead) - kPlaceSpanFrames);
    const int64_t from = to - kPlaceFrames;
    int64_t shorter = from;
    // After an overflow the capture holds a gap: only what came since.
    while (!m_CaptureHistory.holds(shorter, to) && to - shorter > kLeastPlaceFrames)
        shorter += kPlaceFrames / 4;
    return m_Watch.place(m_CaptureHistory, m_EchoHistory, shorter, to, offset, kPlaceSpanFrames, placed);
}

void CaptureRings::watchEcho()
{
    // Not while a stall or a realignment is under way: those move the pairing themselves, to
    // where the echo says.
    if (!m_Paired || m_RealignReason || stallSuspected())
        return;
    int64_t move;
    if (m_Watch.watch(m_CaptureHistory, m_EchoHistory, m_CaptureIndex, m_EchoOffset, kFramesPerMs * 1000.0, &move)) {
        forgetEstimates();
        forgetFloorBaseline();
        m_SlipRemaining = 0;
        shiftPairing(move, pa_text::kReasonEchoMoved);
    }
}

void CaptureRings::requestRealignment(const char* why)
{
    m_RealignReason = why;
    m_EstimateCount = 0;
    m_SlipRemaining = 0;
    clearChecks();
    m_FarEstimates = 0;
}

void CaptureRings::noteArrival(Arrivals* own, Arrivals* other, int64_t now, int64_t value)
{
    own->noteArrivalAt(now);
    if (!own->known) {
        own->restartAt(value, now);
        return;
    }
    if (value > own->floor() + kStallJumpFrames) {
        if (own->highSince < 0) {
            own->highSince = now;
            own->highLow = value;
        } else {
            own->highLow = std::min(own->highLow, value);
        }
        if (now - own->highSince < kStallConfirmFrames)
            return;
        // Both streams came back from the same stall at the same moment: the other one is up
        // too by now if it skipped anything. Its floor gets as many arrivals as this one's
        // (a busy host makes many of them late), so the decision waits for it, unless it has
        // stopped coming.
        if (other->known && other->highSince >= 0 && other->lastAt - other->highSince < kStallConfirmFrames &&
            now - other->lastAt < kStallConfirmFrames)
            return;
        const int64_t jump = own->highLow - own->floor();
        int64_t otherJump = 0;
        if (other->known && other->highSince >= 0) {
            otherJump = other->highLow - other->floor();
            other->restartAt(other->highLow, now);
        }
        own->restartAt(own->highLow, now);
        if (own == &m_CaptureArrivals)
            stallSeen(jump, otherJump);
        else
            stallSeen(otherJump, jump);
        return;
    }
    own->highSince = -1;
    if (now - own->spanStart >= kFloorSpanFrames) {
        own->previousLow = own->currentLow;
        own->currentLow = value;
        own->spanStart = now;
    } else {
        own->currentLow = std::min(own->currentLow, value);
    }
}

void CaptureRings::stallSeen(int64_t captureJump, int64_t echoJump)
{
    if (!m_Paired || m_RealignReason)
        return;  // the pairing is being set from the reports anyway
    m_ReportsUsableFrom = m_CaptureIndex + kStallSettleFrames;
    forgetEstimates();
    // Frames a stream skipped put its later frames that much further on in time: a captured
    // frame's echo lies further on by what the capture skipped, less what the echo skipped.
    const int64_t move = captureJump - echoJump;
    if (move < kStallNoiseFrames && -move < kStallNoiseFrames)
        return;
    m_SlipRemaining = 0;
    movePairing(move, pa_text::kReasonServerStall);
}

int64_t CaptureRings::onGraphGrain(int64_t move) const
{
    return GraphGrain::snapped(move, m_CaptureArrivals.grain, m_EchoArrivals.grain);
}

void CaptureRings::resetPairing()
{
    m_Watch.forget();
    m_EchoArrivals.forget();
    forgetFloorBaseline();
    m_Paired = false;
    m_RealignReason = nullptr;
    m_EstimateCount = 0;
    m_SlipRemaining = 0;
    clearChecks();
    m_FarEstimates = 0;
    m_CaptureSkipUntil = kNoSkip;
    m_RepeatFirstEcho = false;
    m_FloorPairingUntil = -1;
}
