#include "speech_like.h"

#include <math.h>

#include <algorithm>

namespace kivaec {

namespace {

// xorshift32: the same signal on every machine and architecture.
struct Random {
    uint32_t state;
    explicit Random(uint32_t seed) : state(seed ? seed : 1) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    double uniform() { return (next() >> 8) * (1.0 / 16777216.0); }  // [0, 1)
    double between(double low, double high) { return low + (high - low) * uniform(); }
};

// Two-pole resonator: the formants of a vowel.
struct Resonator {
    double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
    void tune(double hz, double bandwidthHz, int rate)
    {
        const double r = exp(-M_PI * bandwidthHz / rate);
        a1 = 2 * r * cos(2 * M_PI * hz / rate);
        a2 = -r * r;
        gain = 1 - r;
    }
    double step(double x)
    {
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

}  // namespace

Talker farEndTalker()
{
    Talker talker;
    talker.seed = 20261225;
    return talker;
}

Talker nearEndTalker()
{
    Talker talker;
    talker.seed = 77;
    talker.pitchHz = 210;
    talker.levelDbfs = -22;
    return talker;
}

namespace {

// Calls talk(t, value) for every sample t < total that carries talk, in order, at an arbitrary
// level; the pauses are left out.
template <typename Talk>
void synthesize(size_t total, int rate, const Talker& talker, Talk talk)
{
    Random random(talker.seed);
    Resonator formants[3];
    size_t t = static_cast<size_t>(random.between(0.1, 0.4) * rate);
    while (t < total) {
        // One phrase: syllables of 120-300 ms, each voiced or (one in five) a fricative.
        const size_t phraseEnd = std::min(total, t + static_cast<size_t>(random.between(1.0, 3.0) * rate));
        const double basePitch = talker.pitchHz * random.between(0.85, 1.2);
        double phase = 0;
        while (t < phraseEnd) {
            const size_t length = static_cast<size_t>(random.between(0.12, 0.3) * rate);
            const bool voiced = random.uniform() > 0.2;
            formants[0].tune(random.between(300, 850), 90, rate);
            formants[1].tune(random.between(900, 2300), 120, rate);
            formants[2].tune(random.between(2400, 3300), 180, rate);
            const double glide = random.between(-0.15, 0.15);
            for (size_t i = 0; i < length && t < phraseEnd; ++i, ++t) {
                const double x = static_cast<double>(i) / length;
                const double envelope = sin(M_PI * x) * (voiced ? 1.0 : 0.5);
                double source;
                if (voiced) {
                    const double pitch = basePitch * (1 + glide * (x - 0.5));
                    phase += pitch / rate;
                    if (phase >= 1)
                        phase -= 1;
                    // A sawtooth-like glottal pulse: rich in harmonics, as a voice is.
                    source = 1 - 2 * phase + 0.5 * random.between(-1, 1);
                } else {
                    source = random.between(-1, 1);
                }
                const double voicedPart = formants[0].step(source) * 1.0 + formants[1].step(source) * 0.6 +
                                          formants[2].step(source) * 0.3;
                talk(t, envelope * (voiced ? voicedPart : source * 0.3 + formants[2].step(source)));
            }
        }
        t += static_cast<size_t>(random.between(0.25, 0.9) * rate);  // the pause between phrases
    }
}

}  // namespace

std::vector<int16_t> makeSpeechLike(double seconds, int rate, const Talker& talker)
{
    const size_t total = static_cast<size_t>(std::max(0.0, seconds) * rate);
    // The level is measured over the first minute of talk (the talker does not change), so
    // that even an hour of it is made in one pass into its final samples.
    double energy = 0;
    size_t active = 0;
    synthesize(std::min<size_t>(total, static_cast<size_t>(60 * rate)), rate, talker, [&](size_t, double v) {
        energy += v * v;
        ++active;
    });
    const double rms = active ? sqrt(energy / active) : 1;
    const double scale = 32768.0 * pow(10.0, talker.levelDbfs / 20) / (rms > 0 ? rms : 1);
    std::vector<int16_t> samples(total);
    Random bedNoise(talker.seed ^ 0x5bd1e995u);
    const double bed = 32768.0 * pow(10.0, -66.0 / 20) * sqrt(3.0);  // uniform noise of that RMS
    for (size_t i = 0; i < total; ++i)
        samples[i] = static_cast<int16_t>(lrint(bed * bedNoise.between(-1, 1)));
    synthesize(total, rate, talker, [&](size_t t, double v) {
        const double sample = samples[t] + v * scale;
        samples[t] = static_cast<int16_t>(std::max(-32767.0, std::min(32767.0, std::round(sample))));
    });
    return samples;
}

}  // namespace kivaec
