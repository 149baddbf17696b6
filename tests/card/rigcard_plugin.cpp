// libasound_module_pcm_rigcard.so: the entry libasound looks up for "type rigcard", and the
// configuration of one card PCM:
//
//   pcm.NAME {
//       type rigcard
//       card STRING          the card (default: the PCM's name); PCMs naming the same card
//                            share its clock, loopback and control file
//       skew_ppm REAL        the card's crystal against CLOCK_MONOTONIC (default 0)
//       rates [ INT ... ]    granted rates (default [ 44100 48000 ])
//       channels [ INT ... ] granted channel counts (default [ 1 2 ])
//       capture STRING       loopback (default), silence or file
//       delay_ms REAL        loopback: the capture hears the playback this much later (10)
//       gain REAL            loopback and file: linear gain of what the capture hears (1.0)
//       loopback_from STRING loopback: the card whose playback the capture hears (default:
//                            its own), as a microphone hears another card's speaker
//       access [ STRING ... ] granted access: mmap and/or rw (default [ mmap rw ])
//       file STRING          file: a 16-bit PCM WAV file, played in a loop
//       control STRING       the card's control file (see card_requests.h); none if absent
//       log STRING           the card's log: one line per xrun, suspend, resume, unplug
//       loopback_file STRING the card's loopback ring and epoch in a file, so that a capture
//                            in another process hears this process's playback
//   }
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "card.h"
#include "card_stream.h"

namespace {

int readNumber(snd_config_t* node, const char* id, double* value)
{
    if (snd_config_get_ireal(node, value) < 0) {
        SNDERR("rigcard: %s must be a number", id);
        return -EINVAL;
    }
    return 0;
}

int readList(snd_config_t* node, const char* id, std::vector<unsigned>* values)
{
    values->clear();
    snd_config_iterator_t i, next;
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
        long single;
        if (snd_config_get_integer(node, &single) < 0 || single <= 0) {
            SNDERR("rigcard: %s must be a positive integer or a list of them", id);
            return -EINVAL;
        }
        values->push_back(static_cast<unsigned>(single));
        return 0;
    }
    snd_config_for_each(i, next, node)
    {
        long value;
        if (snd_config_get_integer(snd_config_iterator_entry(i), &value) < 0 || value <= 0) {
            SNDERR("rigcard: %s must list positive integers", id);
            return -EINVAL;
        }
        values->push_back(static_cast<unsigned>(value));
    }
    if (values->empty()) {
        SNDERR("rigcard: %s is empty", id);
        return -EINVAL;
    }
    return 0;
}

int readWords(snd_config_t* node, const char* id, std::vector<std::string>* words)
{
    words->clear();
    snd_config_iterator_t i, next;
    if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
        const char* word = nullptr;
        if (snd_config_get_string(node, &word) < 0 || !word) {
            SNDERR("rigcard: %s must be a word or a list of them", id);
            return -EINVAL;
        }
        words->push_back(word);
        return 0;
    }
    snd_config_for_each(i, next, node)
    {
        const char* word = nullptr;
        if (snd_config_get_string(snd_config_iterator_entry(i), &word) < 0 || !word) {
            SNDERR("rigcard: %s must list words", id);
            return -EINVAL;
        }
        words->push_back(word);
    }
    return 0;
}

int readString(snd_config_t* node, const char* id, std::string* value)
{
    const char* text = nullptr;
    if (snd_config_get_string(node, &text) < 0 || !text) {
        SNDERR("rigcard: %s must be a string", id);
        return -EINVAL;
    }
    *value = text;
    return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(rigcard)
{
    (void)root;
    std::string cardName = name ? name : "rigcard";
    std::string control;
    std::string log;
    std::string loopbackFile;
    std::string source = "loopback";
    std::string heard;
    std::vector<std::string> accesses;
    double skewPpm = 0;
    rigcard::StreamOptions options;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(node, &id) < 0)
            continue;
        int err = 0;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "card") == 0)
            err = readString(node, id, &cardName);
        else if (strcmp(id, "skew_ppm") == 0)
            err = readNumber(node, id, &skewPpm);
        else if (strcmp(id, "rates") == 0)
            err = readList(node, id, &options.rates);
        else if (strcmp(id, "channels") == 0)
            err = readList(node, id, &options.channels);
        else if (strcmp(id, "capture") == 0)
            err = readString(node, id, &source);
        else if (strcmp(id, "delay_ms") == 0)
            err = readNumber(node, id, &options.delayMs);
        else if (strcmp(id, "gain") == 0)
            err = readNumber(node, id, &options.gain);
        else if (strcmp(id, "loopback_from") == 0)
            err = readString(node, id, &heard);
        else if (strcmp(id, "access") == 0)
            err = readWords(node, id, &accesses);
        else if (strcmp(id, "file") == 0)
            err = readString(node, id, &options.file);
        else if (strcmp(id, "loopback_file") == 0)
            err = readString(node, id, &loopbackFile);
        else if (strcmp(id, "log") == 0)
            err = readString(node, id, &log);
        else if (strcmp(id, "control") == 0)
            err = readString(node, id, &control);
        else {
            SNDERR("rigcard: unknown field %s", id);
            err = -EINVAL;
        }
        if (err < 0)
            return err;
    }
    if (source == "loopback") {
        options.source = rigcard::StreamOptions::Loopback;
    } else if (source == "silence") {
        options.source = rigcard::StreamOptions::Silence;
    } else if (source == "file") {
        options.source = rigcard::StreamOptions::File;
        if (options.file.empty()) {
            SNDERR("rigcard: capture file needs a file");
            return -EINVAL;
        }
    } else {
        SNDERR("rigcard: capture must be loopback, silence or file, not %s", source.c_str());
        return -EINVAL;
    }
    // The loopback ring holds 2.7 s at 48 kHz: a delay must leave room for a buffer beside it.
    if (options.delayMs < 0 || options.delayMs > 2000) {
        SNDERR("rigcard: delay_ms must lie between 0 and 2000");
        return -EINVAL;
    }
    if (!accesses.empty()) {
        options.accesses.clear();
        for (const std::string& access : accesses) {
            if (access == "mmap") {
                options.accesses.push_back(SND_PCM_ACCESS_MMAP_INTERLEAVED);
            } else if (access == "rw") {
                options.accesses.push_back(SND_PCM_ACCESS_RW_INTERLEAVED);
            } else {
                SNDERR("rigcard: access must list mmap and rw, not %s", access.c_str());
                return -EINVAL;
            }
        }
    }
    rigcard::Card& card = rigcard::Card::named(cardName, skewPpm, control);
    {
        std::lock_guard<std::mutex> guard(card.mutex);
        if (!log.empty())
            card.setLog(log);
        if (!loopbackFile.empty())
            card.shareLoopback(loopbackFile);
    }
    // The heard card's clock and control are its own PCMs' business: it is created with
    // defaults here if none of them is open yet, and keeps them (a card has one crystal).
    if (!heard.empty() && heard != cardName)
        options.heard = &rigcard::Card::named(heard, 0, "", false);
    return rigcard::CardStream::open(pcmp, name, stream, mode, card, options);
}

SND_PCM_PLUGIN_SYMBOL(rigcard);

// Asked by the libasound shim before it lets a resume through; see CardStream::resumeBusy.
__attribute__((visibility("default"))) int rigcard_resume_busy(snd_pcm_t* pcm)
{
    return rigcard::CardStream::resumeBusy(pcm) ? 1 : 0;
}

}  // extern "C"
