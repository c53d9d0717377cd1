#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "synth/alloc.h"
#include "synth/extended.h"
#include "synth/synth.h"

namespace dtmfgen {

namespace {

// Phase step of a burst, 1.4240363287547277e-4: 6.28 rounded to single
// precision (6.2800002098083496), divided by 44100 in double.
constexpr double fooinc = std::bit_cast<double>(std::uint64_t{0x3F22AA45E45E45E4});

// The keypad row by row, with the frequencies of its rows and columns.
constexpr std::string_view keypad = "123A456B789C*0#D";
constexpr double rows[4] = {697, 770, 852, 941};
constexpr double cols[4] = {1209, 1336, 1477, 1633};

// Length of each ramp, in samples.
constexpr std::int32_t ramp = 30;

} // namespace

double dtmf_a(char c) {
    const auto k = keypad.find(c);
    return k == std::string_view::npos ? 0 : rows[k / 4];
}

double dtmf_b(char c) {
    const auto k = keypad.find(c);
    return k == std::string_view::npos ? 0 : cols[k % 4];
}

std::int32_t dvojton(std::span<double> b, std::int32_t p, double fa, double fb,
                     std::int32_t dlzka) {
    double foo = 0.0;
    for (std::int32_t i = 0; i < dlzka; ++i) {
        double h = 1;
        if (i < ramp)
            h = i / double{ramp};
        else if (i > dlzka - ramp)
            h = (dlzka - i) / double{ramp};
        // Sum and products in extended precision, rounded once on the store.
        b[static_cast<std::size_t>(p)] = ext::burst(std::sin(foo * fb), std::sin(foo * fa), h);
        ++p;
        foo += fooinc;
    }
    return p;
}

std::unique_ptr<double[]> vytoc(const char* cislo, std::int32_t& ns, double dlzka, double pauza) {
    ns = 0;
    const std::size_t n = std::strlen(cislo);
    const auto count = vytoc_ns(n, dlzka, pauza);
    if (!count)
        return nullptr;
    const std::int32_t ton = *vzorky(dlzka);
    const std::int32_t ticho = *vzorky(pauza);
    auto b = buffer(*count);
    if (!b)
        return nullptr;
    ns = *count;
    const std::span<double> out(b.get(), static_cast<std::size_t>(ns));

    // Every burst of one character is the same samples (the phase and the
    // envelope restart with it), so each is rendered once and copied after.
    std::array<std::int32_t, 256> first{};
    first.fill(-1);
    std::int32_t p = 0;
    for (std::size_t cifra = 0; cifra < n; ++cifra) {
        const char c = cislo[cifra];
        std::int32_t& at = first[static_cast<unsigned char>(c)];
        if (at < 0) {
            at = p;
            p = dvojton(out, p, dtmf_a(c), dtmf_b(c), ton);
        } else {
            std::copy_n(out.begin() + at, ton, out.begin() + p);
            p += ton;
        }
        std::fill_n(out.begin() + p, ticho, 0.0);
        p += ticho;
    }
    std::fill_n(out.begin() + p, spare, 0.0);
    return b;
}

} // namespace dtmfgen
