// The PCM fault rules of the libasound shim, as fault tests rely on them: file order, skip and
// count, both names of a PCM, reloading, and the log. Real PCMs of the rig (hw:2,0 is the
// unpaced null PCM), the shim linked into this binary.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name)
{
    const char* value = getenv(name);
    // An unset variable gives a null pointer, which must not reach the std::string constructor, so
    // unset and empty both come back as an empty string.
    return value ? value : "";
}

// Writes a sibling file and renames it over the target, so a reader finds either the old rules or
// the new ones, not half of them.
void writeAtomically(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".new";
    {
        // The inner scope closes and flushes the stream before the rename publishes the file.
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

std::vector<std::string> logLines()
{
    // A log that does not exist yields no lines rather than an error.
    std::ifstream in(env("RIG_SHIM_LOG"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class FakeAlsaFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(env("RIG_PCM_FAULTS"), "") << "run inside the rig (with-rig.sh)";
        // Drops the log of an earlier test, since the tests compare whole logs and line counts.
        unlink(env("RIG_SHIM_LOG").c_str());
    }
    void TearDown() override
    {
        // Still null when a test stopped before its open succeeded.
        if (pcm)
            snd_pcm_close(pcm);
        unlink(env("RIG_PCM_FAULTS").c_str());
    }
    void faults(const std::string& rules) { writeAtomically(env("RIG_PCM_FAULTS"), rules); }
    void openPlayback(const char* name)
    {
        ASSERT_EQ(snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, 0), 0);
        // Allows resampling and asks for 40000 microseconds of latency; the call also leaves the
        // PCM prepared, so writes can follow directly.
        ASSERT_EQ(snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 48000, 1, 40000),
                  0);
    }
    snd_pcm_sframes_t write480()
    {
        // 480 frames of two channels, 10 ms at 48000 Hz.
        static int16_t silence[480 * 2];
        return snd_pcm_writei(pcm, silence, 480);
    }

    snd_pcm_t* pcm = nullptr;
};

// The first rule lets three calls pass and answers the 4th. The second skips five, the 4th among
// them, and halves the 6th and 7th; had the 4th not counted, it would halve the 7th and 8th. The
// hw:3,0 rule matches nothing here.
TEST_F(FakeAlsaFaults, RulesAnswerInFileOrderAfterTheirSkip)
{
    faults(
        "# a comment\n"
        "snd_pcm_writei hw:2,0 -32 1 skip 3\n"
        "snd_pcm_writei hw:2,* half 2 skip 5\n"
        "snd_pcm_writei hw:3,0 -19 -1\n");
    openPlayback("hw:2,0");
    std::vector<snd_pcm_sframes_t> results;
    for (int i = 0; i < 9; ++i)
        results.push_back(write480());
    // Every matching call counts toward each rule's skip, whichever rule answered it.
    EXPECT_EQ(results, (std::vector<snd_pcm_sframes_t>{480, 480, 480, -32, 480, 240, 240, 480, 480}));
    // Only injected answers are logged; the six writes that passed through leave no line.
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "snd_pcm_writei hw:2,0 -> injected -32",
                              "snd_pcm_writei hw:2,0 -> injected half (240 of 480 frames) = 240",
                              "snd_pcm_writei hw:2,0 -> injected half (240 of 480 frames) = 240",
                          }));
}

TEST_F(FakeAlsaFaults, SuspendAndResumeSequenceMatchesEitherName)
{
    faults(
        "snd_pcm_avail_update rig_card2_0 -86 1\n"
        "snd_pcm_state hw:2,0 SUSPENDED 1\n"
        "snd_pcm_resume * -11 3\n"
        "snd_pcm_resume * 0 1\n"
        "snd_pcm_prepare hw:2,0 -19 1 skip 1\n");
    openPlayback("hw:2,0");
    ASSERT_STREQ(snd_pcm_name(pcm), "rig_card2_0") << "the pass-through reports its slave";
    EXPECT_EQ(snd_pcm_avail_update(pcm), -86);
    EXPECT_GE(snd_pcm_avail_update(pcm), 0);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_SUSPENDED);
    // The single SUSPENDED answer is used up, so this is the real state left by openPlayback.
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PREPARED);
    std::vector<int> resumes;
    // The first resume rule answers three times, then the second takes over with an injected
    // success.
    for (int i = 0; i < 4; ++i)
        resumes.push_back(snd_pcm_resume(pcm));
    EXPECT_EQ(resumes, (std::vector<int>{-11, -11, -11, 0}));
    EXPECT_EQ(snd_pcm_prepare(pcm), 0);
    EXPECT_EQ(snd_pcm_prepare(pcm), -19);
    EXPECT_EQ(snd_pcm_prepare(pcm), 0);
    const auto lines = logLines();
    // One avail_update, one state, four resumes and one prepare.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "snd_pcm_avail_update hw:2,0 -> injected -86");
    EXPECT_EQ(lines[1], "snd_pcm_state hw:2,0 -> injected 7 (SUSPENDED)");
    EXPECT_EQ(lines[2], "snd_pcm_resume hw:2,0 -> injected -11");
    EXPECT_EQ(lines[5], "snd_pcm_resume hw:2,0 -> injected 0");
    EXPECT_EQ(lines[6], "snd_pcm_prepare hw:2,0 -> injected -19");
}

TEST_F(FakeAlsaFaults, OpenCanFailAndARewrittenFileStartsAfresh)
{
    faults("snd_pcm_open hw:2,* -19 1\nsnd_pcm_writei * -32 -1\n");
    EXPECT_EQ(snd_pcm_open(&pcm, "hw:2,0", SND_PCM_STREAM_PLAYBACK, 0), -19);
    EXPECT_EQ(pcm, nullptr);
    openPlayback("hw:2,0");
    EXPECT_EQ(write480(), -32);
    EXPECT_EQ(write480(), -32);

    // The unlimited -32 rule goes with the old file, and the new skip counts from here: one write
    // passes, the next fails.
    faults("snd_pcm_writei * -5 1 skip 1\n");
    EXPECT_EQ(write480(), 480);
    EXPECT_EQ(write480(), -5);
    EXPECT_EQ(write480(), 480);
    faults("");
    EXPECT_EQ(write480(), 480);
}

TEST_F(FakeAlsaFaults, TheLibrarysOwnCallsPassUntouched)
{
    // snd_pcm_set_params prepares the PCM inside libasound; only the program's calls fail.
    faults("snd_pcm_prepare * -5 -1\nsnd_pcm_state * DISCONNECTED -1\n");
    // Succeeds only if the prepare inside snd_pcm_set_params escapes the unlimited -5 rule.
    openPlayback("hw:2,0");
    EXPECT_EQ(write480(), 480);
    EXPECT_EQ(snd_pcm_prepare(pcm), -5);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_DISCONNECTED);
}

}  // namespace
