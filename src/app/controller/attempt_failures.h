#pragma once

#include <QList>
#include <QString>
#include <exception>

namespace quorvel {

// How a connect attempt's failures of single candidates are weighed: which
// let "auto" go on to the next protocol, and which one a failed "auto"
// attempt reports.

// Whether "auto" goes on after this candidate's failure: a failure the
// fallback flag allows (VPN-09, VPN-10), and the core refusing the
// candidate's document, which concerns that protocol only.
bool tryNextCandidate(std::exception_ptr failure);

// The core refused the document it was given (not a missing or broken core).
bool coreRefusedDocument(std::exception_ptr failure);

// The VPN code (1 to 10) at the start of a failure's message, or 0.
int vpnCode(std::exception_ptr failure);

// Of the candidates' failures in the order they came, the one that says most
// about what went wrong: a certificate, TLS or REALITY failure (VPN-03)
// before a refusal of access (VPN-02), before the internet check failing
// through the server (VPN-10, which also covers a server or network that
// answers on no transport), before UDP alone not answering (VPN-09), before
// any other failure, before the core refusing a document. Equal ranks keep
// the later failure. The list must not be empty.
std::exception_ptr mostTellingFailure(const QList<std::exception_ptr>& failures);

// Messages of the flow about the core's capabilities and refusals. None
// names a core version or asks the user to change the core, which the user
// cannot do.
QString coreRefusedMessage();        // the core refused this protocol's settings
QString protocolNotCarriedMessage(); // the chosen protocol is not in this core
QString noCarriedProtocolMessage();  // "auto": no protocol of the server is

}  // namespace quorvel
