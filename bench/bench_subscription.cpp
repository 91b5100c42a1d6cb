// Reading a 2 MiB subscription body of about 10,000 share links of every
// supported scheme, in the three forms servers send: plain lines, the whole
// list in Base64, and Base64 blocks of links as lines.
//
// The time is the reading alone; the records are freed outside the timed
// part. Besides time, each benchmark reports the heap it needs: "peak_MiB" is the
// highest heap use above the start while one body is read (the records
// included), "result_MiB" the heap the records keep, and "body_MiB" the size
// of the body text as the reader gets it (UTF-16).
#include "singbox/subscription_content.h"

#include "share_links.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <benchmark/benchmark.h>
#include <malloc.h>

// ---- Heap accounting: every allocation of the process passes through here.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

// Counting is switched on only around the one reading that is watched, so
// the timed readings run on the plain allocator. The benchmark runs on one
// thread.
std::atomic<bool> watching{false};
std::atomic<long long> heapNow{0};
std::atomic<long long> heapPeak{0};
std::atomic<long long> allocations{0};

void* counted(void* pointer) {
    if (pointer && watching.load(std::memory_order_relaxed)) {
        allocations.fetch_add(1, std::memory_order_relaxed);
        const long long now = heapNow.fetch_add(static_cast<long long>(malloc_usable_size(pointer))) +
                              static_cast<long long>(malloc_usable_size(pointer));
        long long peak = heapPeak.load();
        while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
        }
    }
    return pointer;
}

void uncount(void* pointer) {
    if (pointer && watching.load(std::memory_order_relaxed)) heapNow.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)));
}

}  // namespace

extern "C" {
void* malloc(size_t size) { return counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }
void* realloc(void* pointer, size_t size) {
    uncount(pointer);
    void* result = __libc_realloc(pointer, size);
    if (!result && size != 0) {
        // The old block is still there.
        counted(pointer);
        return nullptr;
    }
    return counted(result);
}
void free(void* pointer) {
    uncount(pointer);
    __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    if (!pointer) return 12;  // ENOMEM
    *out = counted(pointer);
    return 0;
}
}

namespace {

using quorvel::bench::shareLink;

constexpr qsizetype kBodyBytes = 2 * 1024 * 1024;

struct Body {
    QString text;
    int links = 0;
};

// Plain lines with a comment now and then and the odd line the client
// cannot use, until the body reaches 2 MiB.
QStringList plainLines(int* links) {
    QStringList lines;
    qsizetype size = 0;
    int i = 0;
    while (size < kBodyBytes) {
        QString line;
        if (i % 500 == 0) line = QStringLiteral("# group ") + QString::number(i / 500);
        else if (i % 997 == 0) line = QStringLiteral("ssr://c2VydmVyOjQ0MzphdXRoX2FlczEyOF9tZDU6YWVzLTI1Ni1jZmI6cGxhaW46cGFzcw");
        else {
            line = shareLink(i);
            ++*links;
        }
        size += line.toUtf8().size() + 1;
        lines.append(line);
        ++i;
    }
    return lines;
}

Body plainBody() {
    Body body;
    body.text = plainLines(&body.links).join(u'\n') + u'\n';
    return body;
}

Body base64Body() {
    Body body;
    const QString plain = plainLines(&body.links).join(u'\n');
    const QString encoded = quorvel::bench::b64(plain);
    for (qsizetype i = 0; i < encoded.size(); i += 76) body.text += encoded.mid(i, 76) + QStringLiteral("\r\n");
    return body;
}

Body base64LinesBody() {
    Body body;
    const QStringList lines = plainLines(&body.links);
    QStringList out;
    for (qsizetype i = 0; i < lines.size(); i += 20) out.append(quorvel::bench::b64(lines.mid(i, 20).join(u'\n')));
    body.text = out.join(u'\n');
    return body;
}

void readBody(benchmark::State& state, const Body& body) {
    qsizetype records = 0;
    for (auto _ : state) {
        auto result = quorvel::parseSubscriptionContent(body.text);
        records = result.size();
        benchmark::DoNotOptimize(result.constData());
        // The reading ends with the records; freeing them is the caller's
        // business and is not timed.
        state.PauseTiming();
        result = {};
        state.ResumeTiming();
    }
    if (records != body.links) state.SkipWithError("not every link was read");

    // One more reading with the heap watched.
    const long long start = heapNow.load();
    heapPeak.store(start);
    allocations.store(0);
    long long kept = 0;
    watching.store(true);
    {
        const auto result = quorvel::parseSubscriptionContent(body.text);
        kept = heapNow.load() - start;
    }
    watching.store(false);
    constexpr double MiB = 1024.0 * 1024.0;
    state.counters["links"] = body.links;
    state.counters["body_MiB"] = double(body.text.size()) * 2 / MiB;
    state.counters["peak_MiB"] = double(heapPeak.load() - start) / MiB;
    state.counters["result_MiB"] = double(kept) / MiB;
    state.counters["allocs_per_link"] = double(allocations.load()) / body.links;
    state.SetItemsProcessed(state.iterations() * body.links);
    state.SetBytesProcessed(state.iterations() * body.text.toUtf8().size());
}

void BM_PlainLinks(benchmark::State& state) {
    static const Body body = plainBody();
    readBody(state, body);
}

void BM_Base64Body(benchmark::State& state) {
    static const Body body = base64Body();
    readBody(state, body);
}

void BM_Base64Lines(benchmark::State& state) {
    static const Body body = base64LinesBody();
    readBody(state, body);
}

}  // namespace

BENCHMARK(BM_PlainLinks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Body)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Lines)->Unit(benchmark::kMillisecond);
