#pragma once

// The status codes this server sends or checks, with their standard values.

#include <cstdint>
#include <string>

namespace opcua::status {

constexpr uint32_t Good = 0x00000000;
constexpr uint32_t Uncertain = 0x40000000;
constexpr uint32_t Bad = 0x80000000;
constexpr uint32_t BadUnexpectedError = 0x80010000;
constexpr uint32_t BadInternalError = 0x80020000;
constexpr uint32_t BadOutOfMemory = 0x80030000;
constexpr uint32_t BadEncodingError = 0x80060000;
constexpr uint32_t BadDecodingError = 0x80070000;
constexpr uint32_t BadEncodingLimitsExceeded = 0x80080000;
constexpr uint32_t BadRequestTooLarge = 0x80B80000;
constexpr uint32_t BadResponseTooLarge = 0x80B90000;
constexpr uint32_t BadTimeout = 0x800A0000;
constexpr uint32_t BadServiceUnsupported = 0x800B0000;
constexpr uint32_t BadShutdown = 0x800C0000;
constexpr uint32_t BadNothingToDo = 0x800F0000;
constexpr uint32_t BadTooManyOperations = 0x80100000;
constexpr uint32_t BadTooManyMonitoredItems = 0x80DB0000;
constexpr uint32_t BadIdentityTokenInvalid = 0x80200000;
constexpr uint32_t BadCertificateInvalid = 0x80120000;
constexpr uint32_t BadSecurityChecksFailed = 0x80130000;
constexpr uint32_t BadCertificatePolicyCheckFailed = 0x81140000;
constexpr uint32_t BadCertificateTimeInvalid = 0x80140000;
constexpr uint32_t BadCertificateIssuerTimeInvalid = 0x80150000;
constexpr uint32_t BadCertificateUriInvalid = 0x80170000;
constexpr uint32_t BadCertificateUseNotAllowed = 0x80180000;
constexpr uint32_t BadCertificateUntrusted = 0x801A0000;
constexpr uint32_t BadCertificateRevocationUnknown = 0x801B0000;
constexpr uint32_t BadCertificateIssuerRevocationUnknown = 0x801C0000;
constexpr uint32_t BadCertificateRevoked = 0x801D0000;
constexpr uint32_t BadCertificateIssuerRevoked = 0x801E0000;
constexpr uint32_t BadUserAccessDenied = 0x801F0000;
constexpr uint32_t BadIdentityTokenRejected = 0x80210000;
constexpr uint32_t BadNonceInvalid = 0x80240000;
constexpr uint32_t BadUserSignatureInvalid = 0x80570000;
constexpr uint32_t BadApplicationSignatureInvalid = 0x80580000;
constexpr uint32_t BadSecureChannelIdInvalid = 0x80220000;
constexpr uint32_t BadSessionIdInvalid = 0x80250000;
constexpr uint32_t BadSessionClosed = 0x80260000;
constexpr uint32_t BadSessionNotActivated = 0x80270000;
constexpr uint32_t BadSubscriptionIdInvalid = 0x80280000;
constexpr uint32_t BadRequestHeaderInvalid = 0x802A0000;
constexpr uint32_t BadTimestampsToReturnInvalid = 0x802B0000;
constexpr uint32_t BadWaitingForInitialData = 0x80320000;
constexpr uint32_t BadNodeIdInvalid = 0x80330000;
constexpr uint32_t BadNodeIdUnknown = 0x80340000;
constexpr uint32_t BadAttributeIdInvalid = 0x80350000;
constexpr uint32_t BadIndexRangeInvalid = 0x80360000;
constexpr uint32_t BadIndexRangeNoData = 0x80370000;
constexpr uint32_t BadDataEncodingInvalid = 0x80380000;
constexpr uint32_t BadDataEncodingUnsupported = 0x80390000;
constexpr uint32_t BadNotReadable = 0x803A0000;
constexpr uint32_t BadNotWritable = 0x803B0000;
constexpr uint32_t BadNotSupported = 0x803D0000;
constexpr uint32_t BadMonitoringModeInvalid = 0x80410000;
constexpr uint32_t BadMonitoredItemIdInvalid = 0x80420000;
constexpr uint32_t BadMonitoredItemFilterInvalid = 0x80430000;
constexpr uint32_t BadMonitoredItemFilterUnsupported = 0x80440000;
constexpr uint32_t BadFilterNotAllowed = 0x80450000;
constexpr uint32_t BadContinuationPointInvalid = 0x804A0000;
constexpr uint32_t BadNoContinuationPoints = 0x804B0000;
constexpr uint32_t BadReferenceTypeIdInvalid = 0x804C0000;
constexpr uint32_t BadBrowseDirectionInvalid = 0x804D0000;
constexpr uint32_t BadRequestTypeInvalid = 0x80530000;
constexpr uint32_t BadSecurityModeRejected = 0x80540000;
constexpr uint32_t BadSecurityPolicyRejected = 0x80550000;
constexpr uint32_t BadTooManySessions = 0x80560000;
constexpr uint32_t BadBrowseNameInvalid = 0x80600000;
constexpr uint32_t BadViewIdUnknown = 0x806B0000;
constexpr uint32_t BadNoMatch = 0x806F0000;
constexpr uint32_t BadMaxAgeInvalid = 0x80700000;
constexpr uint32_t BadTypeMismatch = 0x80740000;
constexpr uint32_t BadTooManySubscriptions = 0x80770000;
constexpr uint32_t BadTooManyPublishRequests = 0x80780000;
constexpr uint32_t BadNoSubscription = 0x80790000;
constexpr uint32_t BadSequenceNumberUnknown = 0x807A0000;
constexpr uint32_t BadMessageNotAvailable = 0x807B0000;
constexpr uint32_t BadTcpServerTooBusy = 0x807D0000;
constexpr uint32_t BadTcpMessageTypeInvalid = 0x807E0000;
constexpr uint32_t BadTcpSecureChannelUnknown = 0x807F0000;
constexpr uint32_t BadTcpMessageTooLarge = 0x80800000;
constexpr uint32_t BadTcpInternalError = 0x80820000;
constexpr uint32_t BadTcpEndpointUrlInvalid = 0x80830000;
constexpr uint32_t BadSecureChannelClosed = 0x80860000;
constexpr uint32_t BadSecureChannelTokenUnknown = 0x80870000;
constexpr uint32_t BadSequenceNumberInvalid = 0x80880000;
constexpr uint32_t BadProtocolVersionUnsupported = 0x80BE0000;
constexpr uint32_t BadNotConnected = 0x808A0000;
constexpr uint32_t BadDeviceFailure = 0x808B0000;
constexpr uint32_t BadDeadbandFilterInvalid = 0x808E0000;
constexpr uint32_t BadInvalidArgument = 0x80AB0000;

// The info bits a queue overflow sets in a data value's status.
constexpr uint32_t kOverflowBits = 0x00000480;

constexpr bool IsBad(uint32_t code) { return (code & 0x80000000u) != 0; }
constexpr bool IsGood(uint32_t code) { return (code & 0xC0000000u) == 0; }

// Symbolic name of a code, for logs ("0x80340000" when not in the list).
std::string Name(uint32_t code);

}  // namespace opcua::status
