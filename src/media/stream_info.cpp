#include "media/stream_info.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace castrel {

namespace {

constexpr std::int64_t ptsModulo = std::int64_t{1} << 33;
constexpr std::int64_t ptsHz = 90000;
// Random-access pictures closer than this are one key frame, not an interval.
constexpr std::int64_t shortestInterval = ptsHz / 200;
// The time since the last key frame counts as an interval once it is longer
// than every one measured and than this: a lower bound worth a warning.
constexpr std::int64_t runningIntervalFloor = 2 * ptsHz;
// Timestamps that step back more, or forward more, than these start a new line.
constexpr std::int64_t longestStepBack = ptsHz;
constexpr std::int64_t longestStepAhead = 10 * ptsHz;
// The SPS timing is believed unless the frames' own spacing differs by more.
constexpr double spsRateTolerance = 1.5;
// A pause this long between chunks starts a new stream.
constexpr auto newStreamGap = std::chrono::seconds(3);

// Reads bits of an RBSP; reading past the end marks it failed and yields 0.
class BitReader {
public:
    explicit BitReader(const std::vector<std::uint8_t>& b) : b_(b) {}
    std::uint32_t u(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    void skip(std::size_t n) {
        if (pos_ + n > b_.size() * 8)
            failed_ = true, pos_ = b_.size() * 8;
        else
            pos_ += n;
    }
    // Exp-Golomb; more than 31 leading zeros is not a value we accept.
    std::uint32_t ue() {
        int zeros = 0;
        while (!failed_ && bit() == 0) {
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        }
        if (failed_) return 0;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
    }
    std::int64_t se() {
        const std::uint32_t k = ue();
        return (k & 1) ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
    }
    bool failed() const { return failed_; }

private:
    std::uint32_t bit() {
        if (pos_ >= b_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return v;
    }
    const std::vector<std::uint8_t>& b_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

bool highProfile(std::uint32_t p) {
    switch (p) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

void skipScalingList(BitReader& r, int size) {
    std::int64_t last = 8, next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        if (next != 0) next = (last + r.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// Sizes that no encoder writes are read as a broken parameter set.
bool plausible(std::int64_t w, std::int64_t h) { return w > 0 && h > 0 && w <= 16384 && h <= 16384; }

double roundTo(double v, double step) { return std::round(v / step) * step; }

}  // namespace

std::vector<std::uint8_t> unescapeNal(Bytes nal) {
    std::vector<std::uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (std::uint8_t b : nal) {
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

std::optional<PictureFormat> h264Sps(Bytes nal) {
    if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return std::nullopt;
    const auto rbsp = unescapeNal(nal.subspan(1));
    BitReader r(rbsp);
    const std::uint32_t profile = r.u(8);
    r.skip(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    std::uint32_t chroma = 1;
    bool separatePlanes = false;
    if (highProfile(profile)) {
        chroma = r.ue();
        if (chroma > 3) return std::nullopt;
        if (chroma == 3) separatePlanes = r.u(1);
        r.ue(), r.ue();  // bit depths
        r.skip(1);       // qpprime_y_zero_transform_bypass
        if (r.u(1)) {    // seq_scaling_matrix_present
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed(); ++i)
                if (r.u(1)) skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se(), r.se();
        const std::uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
    } else if (pocType > 2) {
        return std::nullopt;
    }
    r.ue();     // max_num_ref_frames
    r.skip(1);  // gaps_in_frame_num_value_allowed
    const std::int64_t mbsW = std::int64_t{r.ue()} + 1;
    const std::int64_t mapH = std::int64_t{r.ue()} + 1;
    const bool frameMbsOnly = r.u(1);
    if (!frameMbsOnly) r.skip(1);
    r.skip(1);  // direct_8x8_inference
    std::int64_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
    if (r.u(1)) cropL = r.ue(), cropR = r.ue(), cropT = r.ue(), cropB = r.ue();
    if (r.failed()) return std::nullopt;

    const std::int64_t arrayType = separatePlanes ? 0 : chroma;
    const std::int64_t cropX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
    const std::int64_t cropY = (arrayType == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
    const std::int64_t w = mbsW * 16 - cropX * (cropL + cropR);
    const std::int64_t h = (frameMbsOnly ? 1 : 2) * mapH * 16 - cropY * (cropT + cropB);
    if (!plausible(w, h)) return std::nullopt;
    PictureFormat out{static_cast<int>(w), static_cast<int>(h), 0};

    if (r.u(1)) {      // vui_parameters_present
        if (r.u(1)) {  // aspect_ratio_info_present
            if (r.u(8) == 255) r.skip(32);
        }
        if (r.u(1)) r.skip(1);  // overscan
        if (r.u(1)) {           // video_signal_type
            r.skip(4);
            if (r.u(1)) r.skip(24);
        }
        if (r.u(1)) r.ue(), r.ue();  // chroma location
        if (r.u(1)) {                // timing_info_present
            const std::uint32_t tick = r.u(32), scale = r.u(32);
            if (!r.failed() && tick > 0 && scale > 0) {
                const double fps = double(scale) / (2.0 * tick);
                if (fps > 0 && fps <= 1000) out.fps = roundTo(fps, 0.001);
            }
        }
    }
    return out;
}

std::optional<PictureFormat> hevcSps(Bytes nal) {
    if (nal.size() < 4 || ((nal[0] >> 1) & 0x3F) != 33) return std::nullopt;
    const auto rbsp = unescapeNal(nal.subspan(2));
    BitReader r(rbsp);
    r.skip(4);  // sps_video_parameter_set_id
    const std::uint32_t subLayers = r.u(3);
    r.skip(1);  // temporal_id_nesting
    // profile_tier_level: the general part, then the sub-layer flags.
    r.skip(96);
    std::array<bool, 8> profilePresent{}, levelPresent{};
    for (std::uint32_t i = 0; i < subLayers; ++i) profilePresent[i] = r.u(1), levelPresent[i] = r.u(1);
    if (subLayers > 0)
        for (std::uint32_t i = subLayers; i < 8; ++i) r.skip(2);
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    const std::uint32_t chroma = r.ue();
    if (chroma > 3) return std::nullopt;
    if (chroma == 3) r.skip(1);
    const std::int64_t w0 = r.ue(), h0 = r.ue();
    std::int64_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
    if (r.u(1)) cropL = r.ue(), cropR = r.ue(), cropT = r.ue(), cropB = r.ue();
    if (r.failed()) return std::nullopt;
    const std::int64_t subW = (chroma == 1 || chroma == 2) ? 2 : 1;
    const std::int64_t subH = chroma == 1 ? 2 : 1;
    const std::int64_t w = w0 - subW * (cropL + cropR), h = h0 - subH * (cropT + cropB);
    if (!plausible(w, h)) return std::nullopt;
    // Its timing sits behind the reference picture sets: the PTS steps give the rate.
    return PictureFormat{static_cast<int>(w), static_cast<int>(h), 0};
}

std::optional<int> aacPceChannels(Bytes b) {
    // The element's fields before the channel tags take at most 33 bytes.
    const std::vector<std::uint8_t> head(b.begin(),
                                         b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(b.size(), 40)));
    BitReader r(head);
    if (r.u(3) != 5) return std::nullopt;  // ID_PCE
    r.skip(4 + 2 + 4);                     // tag, object type, sampling frequency index
    const std::uint32_t front = r.u(4), side = r.u(4), back = r.u(4), lfe = r.u(2);
    r.skip(3);  // associated data elements
    const std::uint32_t coupling = r.u(4);
    for (int mixdown : {4, 4, 3})
        if (r.u(1)) r.skip(static_cast<std::size_t>(mixdown));
    std::uint32_t channels = lfe;
    for (std::uint32_t i = 0; i < front + side + back; ++i) {
        channels += r.u(1) ? 2 : 1;
        r.skip(4);
    }
    if (r.failed() || coupling != 0 || channels < 1 || channels > 8) return std::nullopt;
    return static_cast<int>(channels);
}

std::optional<AudioFormat> adtsHeader(Bytes b) {
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return std::nullopt;
    const int rateIndex = (b[2] >> 2) & 0x0F;
    const int config = ((b[2] & 0x01) << 2) | (b[3] >> 6);
    if (rateIndex >= 13) return std::nullopt;
    AudioFormat out{rates[rateIndex], config == 7 ? 8 : config};
    if (config == 0) {
        // The layout is in a program config element at the start of the frame.
        const std::size_t headerLength = (b[1] & 0x01) ? 7 : 9;
        if (b.size() > headerLength)
            if (auto c = aacPceChannels(b.subspan(headerLength))) out.channels = *c;
    }
    return out;
}

std::optional<std::int64_t> pesPts(Bytes p) {
    if (p.size() < 14 || p[0] != 0 || p[1] != 0 || p[2] != 1) return std::nullopt;
    if ((p[7] & 0x80) == 0 || (p[9] & 0x21) != 0x21) return std::nullopt;
    return (std::int64_t{p[9] & 0x0E} << 29) | (std::int64_t{p[10]} << 22) | (std::int64_t{p[11] & 0xFE} << 14) |
           (std::int64_t{p[12]} << 7) | (p[13] >> 1);
}

std::optional<std::int64_t> pesDts(Bytes p) {
    if (p.size() < 19 || (p[7] & 0xC0) != 0xC0 || (p[14] & 0x11) != 0x11) return pesPts(p);
    return (std::int64_t{p[14] & 0x0E} << 29) | (std::int64_t{p[15]} << 22) | (std::int64_t{p[16] & 0xFE} << 14) |
           (std::int64_t{p[17]} << 7) | (p[18] >> 1);
}

const char* videoCodecName(int t) {
    switch (t) {
        case streamType::h264:
            return "h264";
        case streamType::hevc:
            return "hevc";
        case streamType::mpeg2Video:
            return "mpeg2";
        default:
            return "";
    }
}

const char* audioCodecName(int t) {
    switch (t) {
        case streamType::aacADTS:
            return "aac";
        case streamType::aacLATM:
            return "aac-latm";
        case streamType::mpeg1Audio:
        case streamType::mpeg2Audio:
            return "mp3";
        case streamType::ac3:
            return "ac3";
        case streamType::eac3:
            return "eac3";
        default:
            return "";
    }
}

// ---- StreamReader ----------------------------------------------------------------

namespace {
// The elementary-stream bytes of a PES start, after its header.
Bytes pesData(Bytes p) {
    if (p.size() < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1) return {};
    const std::size_t at = 9 + std::size_t{p[8]};
    return at <= p.size() ? p.subspan(at) : Bytes{};
}

// t - from on the 33-bit circle, as the nearer of the two ways round.
std::int64_t ptsStep(std::int64_t from, std::int64_t t) {
    std::int64_t d = ((t - from) % ptsModulo + ptsModulo) % ptsModulo;
    if (d >= ptsModulo / 2) d -= ptsModulo;
    return d;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int adtsSampleRate(int index) {
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    return index < 13 ? rates[index] : 0;
}
}  // namespace

std::int64_t StreamReader::Timeline::advance(std::int64_t t, bool& broke) {
    if (now) {
        const std::int64_t d = ptsStep(raw, t);
        if (d >= -longestStepBack && d <= longestStepAhead) {
            raw = t;
            *now += d;
            return *now;
        }
    }
    broke = true;
    raw = t;
    now = t;
    return t;
}

std::int64_t StreamReader::Timeline::beside(std::int64_t t) const {
    if (!now) return t;
    const std::int64_t d = ptsStep(raw, t);
    return d >= -longestStepAhead && d <= longestStepAhead ? *now + d : *now;
}

void StreamReader::Rate::add(std::int64_t time, std::int64_t bytes) {
    const std::int64_t index = floorDiv(time, ptsHz / 2);
    if (current_ == noSlot) first_ = current_ = index;
    if (index > current_) current_ = index;
    Slot& s = slots_[static_cast<std::size_t>(((index % std::int64_t{slotCount}) + slotCount) % slotCount)];
    if (s.index != index) {
        if (s.index > index) return;  // older than the slots kept
        s = Slot{index, 0};
    }
    s.bytes += bytes;
}

std::optional<double> StreamReader::Rate::kbps() const {
    if (current_ == noSlot) return std::nullopt;
    const std::int64_t from = std::max(current_ - slotsInWindow, first_ + 1);
    const std::int64_t n = current_ - from;
    if (n <= 0) return std::nullopt;
    std::int64_t bytes = 0;
    for (const Slot& s : slots_)
        if (s.index >= from && s.index < current_) bytes += s.bytes;
    return std::round(double(bytes) * 8 / (double(n) * 0.5) / 1000);
}

void StreamReader::reset() { *this = StreamReader(); }

void StreamReader::noAudio(StreamInfo& out) const {
    if (!firstChunk_ || !lastChunk_ || out.noVideo || !lastVideo_) return;
    const Clock::time_point since = lastAudio_ ? std::max(*lastAudio_, *firstChunk_) : *firstChunk_;
    out.noAudio = *lastChunk_ - since >= noVideoAfter;
}

void StreamReader::chunk(Bytes all, const PmtStreams& streams, Clock::time_point now) {
    // A pause, or other PIDs or types: what was read belongs to another stream.
    if ((lastChunk_ && now - *lastChunk_ >= newStreamGap) || streams != streams_) reset();
    lastChunk_ = now;
    if (!firstChunk_) firstChunk_ = now;
    streams_ = streams;
    for (std::size_t off = 0; off + tsPacketSize <= all.size(); off += tsPacketSize)
        packet(all.subspan(off, tsPacketSize));
}

bool av1PesStart(Bytes pes) {
    if (pes.size() < 11 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
    if ((pes[3] & 0xF0) != 0xE0) return false;  // a video stream id
    const std::size_t payload = 9 + std::size_t(pes[8]);
    // obu_type 2 (temporal delimiter) with obu_has_size_field, and size 0.
    return pes.size() >= payload + 2 && pes[payload] == 0x12 && pes[payload + 1] == 0x00;
}

void StreamReader::packet(Bytes pkt) {
    const std::int64_t pid = tsPID(pkt);
    if (pid == streams_.privatePID && pid >= 0 && streams_.videoPID < 0) {
        if ((pkt[1] & 0x40) != 0 && av1PesStart(tsPayload(pkt))) av1_ = true;
        return;
    }
    const bool video = pid == streams_.videoPID && pid >= 0;
    const bool audio = pid == streams_.audioPID && pid >= 0;
    if (!video && !audio) return;
    const Bytes payload = tsPayload(pkt);
    const bool start = (pkt[1] & 0x40) != 0;
    if (audio) {
        if (start)
            audioPesStart(payload);
        else
            audioData(payload);
        return;
    }
    if (start) {
        finishVideoPes();
        videoPesStart(payload, tsKeyStart(pkt));
        return;
    }
    if (videoBook_) videoRate_.add(*videoBook_, static_cast<std::int64_t>(payload.size()));
    if (pesOpen_ && pesScan_ && pes_.size() < pesPrefixLimit) {
        const std::size_t n = std::min(payload.size(), pesPrefixLimit - pes_.size());
        pes_.insert(pes_.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

void StreamReader::videoPesStart(Bytes payload, bool randomAccess) {
    pes_.clear();
    pesOpen_ = true;
    pesRandomAccess_ = randomAccess;
    if (randomAccess) sawRandomAccess_ = true;
    lastVideo_ = lastChunk_;
    pesPts_.reset();
    pesDts_.reset();
    if (const auto dts = pesDts(payload)) {
        bool broke = false;
        pesDts_ = videoClock_.advance(*dts, broke);
        if (broke) {
            // Another timeline: what was measured on the old one means nothing here.
            videoRate_.clear();
            lastKeyPts_.reset();
            framesTimed_ = 0;
        }
        const auto pts = pesPts(payload);
        pesPts_ = pts ? videoClock_.beside(*pts) : *pesDts_;
        videoBook_ = pesDts_;
    }
    const Bytes data = pesData(payload);
    if (videoBook_) videoRate_.add(*videoBook_, static_cast<std::int64_t>(data.size()));
    // Once the muxer flags its key frames, the others need no reading: the
    // parameter sets come with the key frames.
    pesScan_ = randomAccess || !sawRandomAccess_;
    if (!pesScan_) return;
    const std::size_t n = std::min(data.size(), pesPrefixLimit);
    pes_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

void StreamReader::finishVideoPes() {
    if (!pesOpen_) return;
    pesOpen_ = false;
    const bool hevc = streams_.videoType == streamType::hevc;
    const bool h264 = streams_.videoType == streamType::h264;
    // H.264 and HEVC say themselves which pictures are IDR/IRAP; the flag
    // alone may be a recovery point (intra refresh), where a decoder cannot
    // start without parameter sets seen earlier.
    bool key = pesRandomAccess_ && !hevc && !h264;
    // NAL units between start codes; the last one may be cut at the prefix limit.
    const Bytes es(pes_);
    std::size_t i = 0;
    auto nextStart = [&](std::size_t from) {
        // memchr for the 0x01, then a look at the two bytes before it.
        for (std::size_t k = from + 2; k < es.size();) {
            const void* hit = std::memchr(es.data() + k, 0x01, es.size() - k);
            if (!hit) break;
            k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - es.data());
            if (es[k - 1] == 0 && es[k - 2] == 0) return k - 2;
            ++k;
        }
        return es.size();
    };
    for (i = nextStart(0); i < es.size() && (h264 || hevc);) {
        const std::size_t begin = i + 3;
        std::size_t end = nextStart(begin);
        const std::size_t next = end;
        while (end > begin && es[end - 1] == 0) --end;  // trailing zeros belong to the next start code
        if (begin < end) {
            const Bytes nal = es.subspan(begin, end - begin);
            // Parameter sets come before the first slice; nothing after it is read.
            if (h264) {
                const int type = nal[0] & 0x1F;
                if (type == 5) key = true;
                if (type == 7)
                    if (auto p = h264Sps(nal)) picture_ = p;
                if (type == 7 || type == 8) sets_.see(streams_.videoType, nal);
                if (type >= 1 && type <= 5) break;
            } else {
                const int type = (nal[0] >> 1) & 0x3F;
                if (type >= 16 && type <= 21) key = true;
                if (type == 33)
                    if (auto p = hevcSps(nal)) picture_ = p;
                if (type >= 32 && type <= 34) sets_.see(streams_.videoType, nal);
                if (type < 32) break;
            }
        }
        i = next;
    }
    videoFrame(key, pesRandomAccess_ && !key);
}

void StreamReader::videoFrame(bool key, bool recovery) {
    if (recovery) recoveryAfterKey_ = true;
    if (!pesDts_ || !pesPts_) return;
    frameDts_[framesTimed_ % framesKept] = *pesDts_;
    ++framesTimed_;
    if (key && lastKeyPts_) {
        const std::int64_t d = *pesPts_ - *lastKeyPts_;
        if (d < shortestInterval) {
            key = false;  // the same picture flagged twice, or a stray flag
        } else {
            intervals_[intervalCount_ % intervalsKept] = d;
            ++intervalCount_;
        }
    }
    if (key) {
        recoveryAfterKey_ = false;
        lastKeyPts_ = pesPts_;
        latestPts_ = *pesPts_;
    } else if (lastKeyPts_) {
        latestPts_ = std::max(latestPts_, *pesPts_);
    }
}

void StreamReader::audioPesStart(Bytes payload) {
    lastAudio_ = lastChunk_;
    adts_ = Adts{};
    audioPts_.reset();
    if (const auto pts = pesPts(payload)) {
        bool broke = false;
        audioPts_ = audioClock_.advance(*pts, broke);
        if (broke) audioRate_.clear();
    }
    const Bytes es = pesData(payload);
    if (streams_.audioType == streamType::aacADTS) {
        if (auto a = adtsHeader(es)) {
            // ffmpeg's ADTS writer sends the layout's PCE in the first frame
            // only: a header of channel configuration 0 without one leaves the
            // count as the last PCE gave it.
            const bool configZero = (es[2] & 0x01) == 0 && (es[3] & 0xC0) == 0;
            if (configZero && a->channels == 0 && audio_) a->channels = audio_->channels;
            audio_ = a;
        }
        adts_.framed = true;
    }
    audioData(es);
}

void StreamReader::audioData(Bytes es) {
    if (!audioPts_) return;
    Adts& a = adts_;
    while (!es.empty()) {
        if (!a.framed) {
            audioRate_.add(*audioPts_, static_cast<std::int64_t>(es.size()));
            return;
        }
        if (a.skip > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::int64_t>(a.skip, static_cast<std::int64_t>(es.size())));
            a.skip -= static_cast<std::int64_t>(n);
            es = es.subspan(n);
            continue;
        }
        const std::size_t n = std::min(a.head.size() - a.have, es.size());
        std::copy_n(es.begin(), n, a.head.begin() + static_cast<std::ptrdiff_t>(a.have));
        a.have += n;
        es = es.subspan(n);
        if (a.have < a.head.size()) return;
        a.have = 0;
        const auto& h = a.head;
        const int rate = adtsSampleRate((h[2] >> 2) & 0x0F);
        const std::int64_t length = (std::int64_t{h[3] & 0x03} << 11) | (std::int64_t{h[4]} << 3) | (h[5] >> 5);
        const std::int64_t headerLength = (h[1] & 0x01) ? 7 : 9;
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0 || rate == 0 || length < headerLength) {
            // Out of step: the rest of this PES counts as it is.
            a.framed = false;
            audioRate_.add(*audioPts_, static_cast<std::int64_t>(h.size()));
            continue;
        }
        audioRate_.add(*audioPts_ + a.samples * ptsHz / rate, length - headerLength);
        a.samples += 1024 * ((h[6] & 0x03) + 1);
        a.skip = length - static_cast<std::int64_t>(h.size());
    }
}

namespace {

// RTMP times frames to the millisecond, so a span of frames is known to
// within about 1 ms (and one tick of the TS clock).
constexpr double spanSlack = ptsHz / 1000.0 + 1;

// The rate the settings of an encoder give (a whole number, or one over
// 1.001 as 29.97) that lies between lo and hi, nearest to measured; else
// measured itself. A stream set to 30 then reads 30, not 30.01.
double settingNear(double measured, double lo, double hi) {
    double best = measured;
    double bestGap = std::numeric_limits<double>::infinity();
    for (double c : {std::round(measured), std::round(measured * 1.001) / 1.001}) {
        if (c <= 0 || c < lo || c > hi || std::abs(c - measured) >= bestGap) continue;
        best = c;
        bestGap = std::abs(c - measured);
    }
    return best;
}

}  // namespace

std::optional<double> StreamReader::measuredFps() const {
    const std::size_t n = std::min(framesTimed_, framesKept);
    if (n < framesForRate) return std::nullopt;
    const std::int64_t last = frameDts_[(framesTimed_ - 1) % framesKept];
    const std::int64_t first = frameDts_[(framesTimed_ - n) % framesKept];
    if (last <= first) return std::nullopt;
    const double span = double(last - first);
    const double frames = double(n - 1) * ptsHz;
    const double fps = frames / span;
    if (!(fps > 0 && fps <= 1000)) return std::nullopt;
    return roundTo(settingNear(fps, frames / (span + spanSlack), frames / std::max(1.0, span - spanSlack)), 0.01);
}

std::optional<double> StreamReader::keyframeInterval() const {
    std::int64_t longest = 0;
    const std::size_t n = std::min(intervalCount_, intervalsKept);
    if (n > 0) longest = *std::max_element(intervals_.begin(), intervals_.begin() + static_cast<std::ptrdiff_t>(n));
    if (lastKeyPts_) {
        const std::int64_t running = latestPts_ - *lastKeyPts_;
        if (running > runningIntervalFloor && running > longest) longest = running;
    }
    if (longest <= 0) return std::nullopt;
    return roundTo(double(longest) / ptsHz, 0.01);
}

StreamInfo StreamReader::info() const {
    StreamInfo out;
    out.videoCodec = videoCodecName(streams_.videoType);
    if (out.videoCodec.empty() && av1_) out.videoCodec = "av1";
    out.audioCodec = audioCodecName(streams_.audioType);
    const auto measured = measuredFps();
    const double sps = picture_ ? picture_->fps : 0;
    if (picture_) {
        out.width = picture_->width;
        out.height = picture_->height;
    }
    if (sps > 0 && measured) {
        const double ratio = std::max(sps, *measured) / std::min(sps, *measured);
        out.fps = ratio <= spsRateTolerance ? sps : *measured;
    } else if (measured) {
        out.fps = measured;
    } else if (sps > 0 && framesTimed_ == 0) {
        out.fps = sps;  // frames without timestamps: the SPS is all there is
    }
    out.intraRefresh = recoveryAfterKey_;
    if (!out.intraRefresh) out.keyframeInterval = keyframeInterval();
    if (audio_) {
        out.sampleRate = audio_->sampleRate;
        if (audio_->channels > 0) out.channels = audio_->channels;
    }
    if (streams_.videoPID >= 0) out.videoKbps = videoRate_.kbps();
    if (streams_.audioPID >= 0) out.audioKbps = audioRate_.kbps();
    if (firstChunk_ && lastChunk_) {
        const Clock::time_point since = lastVideo_ ? std::max(*lastVideo_, *firstChunk_) : *firstChunk_;
        out.noVideo = *lastChunk_ - since >= noVideoAfter;
    }
    noAudio(out);
    return out;
}

}  // namespace castrel
