// The block's Windows side: opens the filter engine, puts our provider,
// sublayer and filters in place in one transaction, and takes them away.
// Compiled on Windows only (the Linux build checks it with the cross
// compiler); what the filters are is decided by buildBlock().

#include "runtime/helper/wfp_block.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <rpc.h>
#include <fwpmu.h>

#include <cstdio>
#include <deque>
#include <memory>

namespace quorvel::helper::wfp {

namespace {

// The engine's keys and flags we use, as the Windows SDK defines them (some
// of these headers lack them).
constexpr GUID kLayerConnectV4{0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerRecvAcceptV4{0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerRecvAcceptV6{0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionFlags{0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionLocalInterface{0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionAppId{0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionProtocol{0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// The ICMP type is kept in the local port field.
constexpr GUID kConditionLocalPort{0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionRemotePort{0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
// Objects of a dynamic session are dropped when the session ends, while the persistent flags below
// keep objects across restarts. Block sets one or the other, and its provider, sublayer and
// filters must agree, because the engine refuses to tie a persistent filter to a shorter-lived
// sublayer or provider.
constexpr UINT32 kSessionDynamic = 0x00000001;
constexpr UINT32 kProviderPersistent = 0x00000001;
constexpr UINT16 kSublayerPersistent = 0x0001;
constexpr UINT32 kFilterPersistent = 0x00000001;
constexpr UINT32 kAuthnWinNt = 10;  // RPC_C_AUTHN_WINNT

GUID toGuid(const Guid& g) {
    GUID out{};
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    for (std::size_t i = 0; i < g.data4.size(); ++i) out.Data4[i] = g.data4[i];
    return out;
}

// The null key after the switch is reached only by a value outside the enumeration; the four
// layers each have their own key.
GUID layerKey(Layer layer) {
    switch (layer) {
    case Layer::ConnectV4: return kLayerConnectV4;
    case Layer::ConnectV6: return kLayerConnectV6;
    case Layer::RecvAcceptV4: return kLayerRecvAcceptV4;
    case Layer::RecvAcceptV6: return kLayerRecvAcceptV6;
    }
    return GUID{};
}

// The code is padded to eight hex digits, so access denied (5) reads "0x00000005"; with the
// terminator that takes 11 of the 16 bytes.
std::string failure(const std::string& step, DWORD code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08lx", static_cast<unsigned long>(code));
    return step + " failed (" + buffer + ")";
}

// UTF-8 to UTF-16; none when the text is not UTF-8.
std::optional<std::wstring> wide(const std::string& text) {
    // MultiByteToWideChar reports a length of 0 as an error, so empty text is answered here and
    // does not count as bad UTF-8.
    if (text.empty()) return std::wstring();
    // The first call only measures. With the length given explicitly, no terminator is counted,
    // and the flag makes invalid bytes fail instead of being replaced.
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
    if (size <= 0) return std::nullopt;
    std::wstring out(std::size_t(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), size) != size)
        return std::nullopt;
    return out;
}

// Program ids are allocated by the engine and must go back through its own free function. That
// function wants the address of the pointer and clears it, which here affects only the local copy.
struct EngineMemory {
    void operator()(FWP_BYTE_BLOB* blob) const {
        if (blob) FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
    }
};
using AppId = std::unique_ptr<FWP_BYTE_BLOB, EngineMemory>;

// What one filter's conditions point at, alive until the filter is added.
struct ConditionValues {
    // Deques, because adding at the end leaves earlier elements where they are. A vector could
    // move them as it grows, and conditions already built would point at freed memory.
    std::deque<UINT64> numbers;
    std::deque<FWP_V4_ADDR_AND_MASK> v4;
    std::deque<FWP_V6_ADDR_AND_MASK> v6;
};

// The result may hold pointers into `values` and to `appId`, so both must outlive the engine call
// that uses it. `appId` is read only for an AppId condition and may be null otherwise.
FWPM_FILTER_CONDITION0 engineCondition(const Condition& c, FWP_BYTE_BLOB* appId, ConditionValues& values) {
    FWPM_FILTER_CONDITION0 out{};
    out.matchType = FWP_MATCH_EQUAL;
    switch (c.field) {
    case Field::Flags:
        out.fieldKey = kConditionFlags;
        // Tests the loopback bit alone. Equality would miss a loopback connection that carries
        // other flags as well.
        out.matchType = FWP_MATCH_FLAGS_ALL_SET;
        out.conditionValue.type = FWP_UINT32;
        out.conditionValue.uint32 = UINT32(c.number);
        break;
    case Field::LocalInterface:
        out.fieldKey = kConditionLocalInterface;
        out.conditionValue.type = FWP_UINT64;
        // The engine's value type holds a 64-bit number by pointer, unlike the smaller ones, so
        // the LUID needs a home in `values`.
        out.conditionValue.uint64 = &values.numbers.emplace_back(c.number);
        break;
    case Field::AppId:
        out.fieldKey = kConditionAppId;
        out.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        out.conditionValue.byteBlob = appId;
        break;
    case Field::RemoteAddress:
        out.fieldKey = kConditionRemoteAddress;
        if (c.prefix.v6) {
            FWP_V6_ADDR_AND_MASK& mask = values.v6.emplace_back();
            for (std::size_t i = 0; i < 16; ++i) mask.addr[i] = c.prefix.bytes[i];
            mask.prefixLength = c.prefix.length;
            out.conditionValue.type = FWP_V6_ADDR_MASK;
            out.conditionValue.v6AddrMask = &mask;
        } else {
            FWP_V4_ADDR_AND_MASK& mask = values.v4.emplace_back();
            // The engine takes IPv4 addresses in host order.
            mask.addr = (UINT32(c.prefix.bytes[0]) << 24) | (UINT32(c.prefix.bytes[1]) << 16) |
                        (UINT32(c.prefix.bytes[2]) << 8) | UINT32(c.prefix.bytes[3]);
            mask.mask = c.prefix.length == 0 ? 0 : UINT32(0xffffffffu << (32 - c.prefix.length));
            out.conditionValue.type = FWP_V4_ADDR_MASK;
            out.conditionValue.v4AddrMask = &mask;
        }
        break;
    case Field::Protocol:
        out.fieldKey = kConditionProtocol;
        // The type must match what the engine expects for the field: 8 bits for the protocol, 16
        // for ports and ICMP types, 32 for the flags.
        out.conditionValue.type = FWP_UINT8;
        out.conditionValue.uint8 = UINT8(c.number);
        break;
    case Field::LocalPort:
    case Field::IcmpType:
        out.fieldKey = kConditionLocalPort;
        out.conditionValue.type = FWP_UINT16;
        out.conditionValue.uint16 = UINT16(c.number);
        break;
    case Field::RemotePort:
        out.fieldKey = kConditionRemotePort;
        out.conditionValue.type = FWP_UINT16;
        out.conditionValue.uint16 = UINT16(c.number);
        break;
    }
    return out;
}

// Every filter in our sublayer, then the sublayer and the provider: inside
// the caller's transaction. Objects that are not there are not an error.
std::string removeOurs(HANDLE engine) {
    const GUID sublayer = toGuid(kSublayerKey);
    const GUID provider = toGuid(kProviderKey);
    // Ids are gathered first and deleted afterwards, so no filter disappears while an enumeration
    // is still running.
    std::vector<UINT64> ours;
    // An enumeration covers one layer, hence one for each layer the block uses.
    for (Layer layer : blockLayers()) {
        FWPM_FILTER_ENUM_TEMPLATE0 search{};
        search.layerKey = layerKey(layer);
        search.enumType = FWP_FILTER_ENUM_OVERLAPPING;
        search.actionMask = 0xffffffff;
        HANDLE enumeration = nullptr;
        DWORD code = FwpmFilterCreateEnumHandle0(engine, &search, &enumeration);
        if (code != ERROR_SUCCESS) return failure("FwpmFilterCreateEnumHandle0", code);
        for (;;) {
            FWPM_FILTER0** entries = nullptr;
            UINT32 count = 0;
            // Fetches up to 256 filters at a time; a batch of 0 marks the end. Each batch is
            // allocated by the engine and freed before the next one.
            code = FwpmFilterEnum0(engine, enumeration, 256, &entries, &count);
            // Leaves the loop without returning, so that the enumeration handle is still destroyed
            // before the error is reported.
            if (code != ERROR_SUCCESS) break;
            for (UINT32 i = 0; i < count; ++i) {
                // Enumeration returns everybody's filters at the layer; the sublayer key picks out
                // ours, including those an earlier run left behind.
                if (entries[i]->subLayerKey == sublayer) ours.push_back(entries[i]->filterId);
            }
            if (entries) FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
            if (count == 0) break;
        }
        FwpmFilterDestroyEnumHandle0(engine, enumeration);
        if (code != ERROR_SUCCESS) return failure("FwpmFilterEnum0", code);
    }
    for (UINT64 id : ours) {
        const DWORD code = FwpmFilterDeleteById0(engine, id);
        if (code != ERROR_SUCCESS && code != DWORD(FWP_E_FILTER_NOT_FOUND)) return failure("FwpmFilterDeleteById0", code);
    }
    // Must come after the filters, and the provider after the sublayer: the engine does not delete
    // an object that others still refer to.
    DWORD code = FwpmSubLayerDeleteByKey0(engine, &sublayer);
    if (code != ERROR_SUCCESS && code != DWORD(FWP_E_SUBLAYER_NOT_FOUND)) return failure("FwpmSubLayerDeleteByKey0", code);
    code = FwpmProviderDeleteByKey0(engine, &provider);
    if (code != ERROR_SUCCESS && code != DWORD(FWP_E_PROVIDER_NOT_FOUND)) return failure("FwpmProviderDeleteByKey0", code);
    return {};
}

// Our provider, sublayer and the block's filters, inside the caller's
// transaction.
std::string addBlock(HANDLE engine, const Block& block, const std::vector<FWP_BYTE_BLOB*>& appIds) {
    // Kept in a variable because the sublayer and every filter refer to the provider by pointer to
    // its key. For the same reason the provider and the sublayer are added before the filters.
    GUID provider = toGuid(kProviderKey);
    std::wstring providerName = L"Quorvel";
    FWPM_PROVIDER0 p{};
    p.providerKey = provider;
    p.displayData.name = providerName.data();
    p.flags = block.persistent ? kProviderPersistent : 0;
    DWORD code = FwpmProviderAdd0(engine, &p, nullptr);
    if (code != ERROR_SUCCESS) return failure("FwpmProviderAdd0", code);

    std::wstring sublayerName = L"Quorvel: the block while the VPN is wanted";
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = toGuid(kSublayerKey);
    s.displayData.name = sublayerName.data();
    s.flags = block.persistent ? kSublayerPersistent : 0;
    s.providerKey = &provider;
    s.weight = kSublayerWeight;
    code = FwpmSubLayerAdd0(engine, &s, nullptr);
    if (code != ERROR_SUCCESS) return failure("FwpmSubLayerAdd0", code);

    for (const Filter& filter : block.filters) {
        // One set per filter: its conditions point in here, so it has to live until FwpmFilterAdd0
        // has returned.
        ConditionValues values;
        std::vector<FWPM_FILTER_CONDITION0> conditions;
        // Starts again at 0 for each filter, so a filter with one AppId condition takes the first
        // id. That fits as long as all AppId conditions carry the same path, which buildBlock()
        // ensures by using the plan's core path throughout.
        std::size_t app = 0;
        for (const Condition& c : filter.conditions) {
            conditions.push_back(engineCondition(c, c.field == Field::AppId ? appIds.at(app++) : nullptr, values));
        }
        // The name includes the tunnel's, which buildBlock() does not test for valid UTF-8. It is
        // for display only, so a plain one replaces it rather than failing the block.
        std::wstring name = wide(filter.name).value_or(L"Quorvel");
        FWPM_FILTER0 f{};
        f.displayData.name = name.data();
        f.flags = filter.persistent ? kFilterPersistent : 0;
        f.providerKey = &provider;
        f.layerKey = layerKey(filter.layer);
        f.subLayerKey = s.subLayerKey;
        f.weight.type = FWP_UINT8;
        // An 8-bit weight from 0 to 15 selects a range, and the engine orders filters within it by
        // itself.
        f.weight.uint8 = filter.weight;
        f.numFilterConditions = UINT32(conditions.size());
        // With no conditions the filter matches everything at its layer; the block-all filters
        // rely on this.
        f.filterCondition = conditions.empty() ? nullptr : conditions.data();
        f.action.type = filter.action == Action::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        UINT64 id = 0;
        code = FwpmFilterAdd0(engine, &f, nullptr, &id);
        if (code != ERROR_SUCCESS) return failure("FwpmFilterAdd0 \"" + filter.name + "\"", code);
    }
    return {};
}

// Runs the steps in one transaction on the engine: all of them or none.
template <typename Steps>
std::string inTransaction(HANDLE engine, Steps steps) {
    // Waits at most the time set when the session was opened if another writer holds a
    // transaction.
    DWORD code = FwpmTransactionBegin0(engine, 0);
    if (code != ERROR_SUCCESS) return failure("FwpmTransactionBegin0", code);
    // The steps report through their text: empty commits, anything else rolls back all they did.
    // They must not begin or end a transaction themselves.
    std::string error = steps();
    if (!error.empty()) {
        FwpmTransactionAbort0(engine);
        return error;
    }
    code = FwpmTransactionCommit0(engine);
    if (code != ERROR_SUCCESS) {
        FwpmTransactionAbort0(engine);
        return failure("FwpmTransactionCommit0", code);
    }
    return {};
}

// The session's kind and waiting time are fixed here for as long as the handle is open. On failure
// the handle is set to null, so the caller has nothing to close.
std::string openEngine(bool dynamicSession, std::chrono::milliseconds wait, HANDLE* engine) {
    std::wstring name = L"Quorvel helper";
    FWPM_SESSION0 session{};
    session.displayData.name = name.data();
    session.flags = dynamicSession ? kSessionDynamic : 0;
    session.txnWaitTimeoutInMSec = UINT32(wait.count());
    const DWORD code = FwpmEngineOpen0(nullptr, kAuthnWinNt, nullptr, &session, engine);
    if (code != ERROR_SUCCESS) {
        *engine = nullptr;
        return failure("FwpmEngineOpen0", code);
    }
    return {};
}

}  // namespace

// Closing the handle ends the session: a dynamic block goes with it, a persistent one stays in
// force.
WfpBlock::~WfpBlock() { close(); }

// May be called repeatedly, since the handle is cleared. It leaves `dynamic_` as it was, which
// does no harm because apply() looks at the handle first.
void WfpBlock::close() {
    if (engine_) FwpmEngineClose0(static_cast<HANDLE>(engine_));
    engine_ = nullptr;
}

// An empty name, text that is not UTF-8, an unknown adapter and a LUID of 0 all give none, so
// buildBlock() never gets a 0 from here.
std::optional<std::uint64_t> WfpBlock::interfaceLuid(const std::string& name) {
    const std::optional<std::wstring> alias = wide(name);
    if (!alias || alias->empty()) return std::nullopt;
    NET_LUID luid{};
    if (ConvertInterfaceAliasToLuid(alias->c_str(), &luid) != NO_ERROR || luid.Value == 0) return std::nullopt;
    return luid.Value;
}

std::string WfpBlock::apply(BlockPlan plan) {
    // The plan is taken by value so that the LUID can be filled in. If the adapter does not exist
    // yet, the block is built without tunnel permits and has to be applied again later.
    if (!plan.tunnelLuid) plan.tunnelLuid = interfaceLuid(plan.tunnelName);
    const Block block = buildBlock(plan);
    if (!block.ok()) return block.error;

    // The core's program id, from its path (the engine's own form of it).
    std::vector<AppId> held;
    // `held` owns the ids, and this list lends them to addBlock() in the order of the conditions.
    // Both last until the transaction is over.
    std::vector<FWP_BYTE_BLOB*> appIds;
    for (const Filter& filter : block.filters) {
        for (const Condition& c : filter.conditions) {
            if (c.field != Field::AppId) continue;
            const std::optional<std::wstring> path = wide(c.path);
            // Everything up to here and the id lookup below happens before the engine is opened,
            // so a bad path leaves the present block untouched.
            if (!path) return "the core's path is not UTF-8";
            FWP_BYTE_BLOB* blob = nullptr;
            const DWORD code = FwpmGetAppIdFromFileName0(path->c_str(), &blob);
            if (code != ERROR_SUCCESS) return failure("FwpmGetAppIdFromFileName0 \"" + c.path + "\"", code);
            // Handed to its owner at once, so an early return on a later condition frees it.
            held.emplace_back(blob);
            appIds.push_back(blob);
        }
    }

    // A session of the other kind (lockdown turned on or off) is opened
    // beside the current one and replaces our objects there; the current
    // one closes only after that commit, so the old block holds until the
    // new one stands, and stays when the new one fails.
    HANDLE engine = static_cast<HANDLE>(engine_);
    // The kind of a session cannot be changed once it is open, so a change of lockdown needs a new
    // one, as does the first call.
    const bool reopen = engine == nullptr || dynamic_ != block.dynamicSession;
    if (reopen) {
        const std::string error = openEngine(block.dynamicSession, transactionWait_, &engine);
        if (!error.empty()) return error;
    }
    // Removal comes first because the provider and sublayer have fixed keys, and adding a key that
    // already exists fails. An error from removal skips the adding and rolls everything back.
    const std::string error = inTransaction(engine, [&] {
        std::string e = removeOurs(engine);
        return e.empty() ? addBlock(engine, block, appIds) : e;
    });
    if (!error.empty()) {
        // Only a handle opened in this call is closed; one held from before stays open, and the
        // block tied to it stays too.
        if (reopen) FwpmEngineClose0(engine);
        return error;
    }
    // close() must run before the assignment, or it would shut the new session instead of the old
    // one. With a reused handle there is nothing to change.
    if (reopen) {
        close();
        engine_ = engine;
        dynamic_ = block.dynamicSession;
    }
    return {};
}

std::string WfpBlock::remove() {
    HANDLE engine = static_cast<HANDLE>(engine_);
    // Without a session of our own there may still be a persistent block from an earlier run. A
    // session that is not dynamic is opened for this one removal and closed again whatever the
    // outcome.
    const bool own = engine == nullptr;
    if (own) {
        const std::string error = openEngine(false, transactionWait_, &engine);
        if (!error.empty()) return error;
    }
    const std::string error = inTransaction(engine, [&] { return removeOurs(engine); });
    if (own) {
        FwpmEngineClose0(engine);
    } else if (error.empty()) {
        // The session is given up only once the filters are gone, and the next apply() opens a
        // fresh one. After a failure it stays open, so a dynamic block keeps holding and removal
        // can be tried again.
        close();
    }
    return error;
}

}  // namespace quorvel::helper::wfp
