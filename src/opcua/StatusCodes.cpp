#include "opcua/StatusCodes.h"

#include <cstdio>

namespace opcua::status {

namespace {

struct NamedCode {
  uint32_t code;
  const char* name;
};

constexpr NamedCode kNames[] = {
    {Good, "Good"},
    {Uncertain, "Uncertain"},
    {Bad, "Bad"},
    {BadUnexpectedError, "BadUnexpectedError"},
    {BadInternalError, "BadInternalError"},
    {BadOutOfMemory, "BadOutOfMemory"},
    {BadEncodingError, "BadEncodingError"},
    {BadDecodingError, "BadDecodingError"},
    {BadEncodingLimitsExceeded, "BadEncodingLimitsExceeded"},
    {BadRequestTooLarge, "BadRequestTooLarge"},
    {BadResponseTooLarge, "BadResponseTooLarge"},
    {BadTimeout, "BadTimeout"},
    {BadServiceUnsupported, "BadServiceUnsupported"},
    {BadShutdown, "BadShutdown"},
    {BadNothingToDo, "BadNothingToDo"},
    {BadTooManyOperations, "BadTooManyOperations"},
    {BadTooManyMonitoredItems, "BadTooManyMonitoredItems"},
    {BadIdentityTokenInvalid, "BadIdentityTokenInvalid"},
    {BadCertificateInvalid, "BadCertificateInvalid"},
    {BadSecurityChecksFailed, "BadSecurityChecksFailed"},
    {BadCertificatePolicyCheckFailed, "BadCertificatePolicyCheckFailed"},
    {BadCertificateTimeInvalid, "BadCertificateTimeInvalid"},
    {BadCertificateIssuerTimeInvalid, "BadCertificateIssuerTimeInvalid"},
    {BadCertificateUriInvalid, "BadCertificateUriInvalid"},
    {BadCertificateUseNotAllowed, "BadCertificateUseNotAllowed"},
    {BadCertificateUntrusted, "BadCertificateUntrusted"},
    {BadCertificateRevocationUnknown, "BadCertificateRevocationUnknown"},
    {BadCertificateIssuerRevocationUnknown, "BadCertificateIssuerRevocationUnknown"},
    {BadCertificateRevoked, "BadCertificateRevoked"},
    {BadCertificateIssuerRevoked, "BadCertificateIssuerRevoked"},
    {BadUserAccessDenied, "BadUserAccessDenied"},
    {BadIdentityTokenRejected, "BadIdentityTokenRejected"},
    {BadNonceInvalid, "BadNonceInvalid"},
    {BadUserSignatureInvalid, "BadUserSignatureInvalid"},
    {BadApplicationSignatureInvalid, "BadApplicationSignatureInvalid"},
    {BadSecureChannelIdInvalid, "BadSecureChannelIdInvalid"},
    {BadSessionIdInvalid, "BadSessionIdInvalid"},
    {BadSessionClosed, "BadSessionClosed"},
    {BadSessionNotActivated, "BadSessionNotActivated"},
    {BadSubscriptionIdInvalid, "BadSubscriptionIdInvalid"},
    {BadRequestHeaderInvalid, "BadRequestHeaderInvalid"},
    {BadTimestampsToReturnInvalid, "BadTimestampsToReturnInvalid"},
    {BadWaitingForInitialData, "BadWaitingForInitialData"},
    {BadNodeIdInvalid, "BadNodeIdInvalid"},
    {BadNodeIdUnknown, "BadNodeIdUnknown"},
    {BadAttributeIdInvalid, "BadAttributeIdInvalid"},
    {BadIndexRangeInvalid, "BadIndexRangeInvalid"},
    {BadIndexRangeNoData, "BadIndexRangeNoData"},
    {BadDataEncodingInvalid, "BadDataEncodingInvalid"},
    {BadDataEncodingUnsupported, "BadDataEncodingUnsupported"},
    {BadNotReadable, "BadNotReadable"},
    {BadNotWritable, "BadNotWritable"},
    {BadNotSupported, "BadNotSupported"},
    {BadMonitoringModeInvalid, "BadMonitoringModeInvalid"},
    {BadMonitoredItemIdInvalid, "BadMonitoredItemIdInvalid"},
    {BadMonitoredItemFilterInvalid, "BadMonitoredItemFilterInvalid"},
    {BadMonitoredItemFilterUnsupported, "BadMonitoredItemFilterUnsupported"},
    {BadFilterNotAllowed, "BadFilterNotAllowed"},
    {BadContinuationPointInvalid, "BadContinuationPointInvalid"},
    {BadNoContinuationPoints, "BadNoContinuationPoints"},
    {BadReferenceTypeIdInvalid, "BadReferenceTypeIdInvalid"},
    {BadBrowseDirectionInvalid, "BadBrowseDirectionInvalid"},
    {BadRequestTypeInvalid, "BadRequestTypeInvalid"},
    {BadSecurityModeRejected, "BadSecurityModeRejected"},
    {BadSecurityPolicyRejected, "BadSecurityPolicyRejected"},
    {BadTooManySessions, "BadTooManySessions"},
    {BadBrowseNameInvalid, "BadBrowseNameInvalid"},
    {BadViewIdUnknown, "BadViewIdUnknown"},
    {BadNoMatch, "BadNoMatch"},
    {BadMaxAgeInvalid, "BadMaxAgeInvalid"},
    {BadTypeMismatch, "BadTypeMismatch"},
    {BadTooManySubscriptions, "BadTooManySubscriptions"},
    {BadTooManyPublishRequests, "BadTooManyPublishRequests"},
    {BadNoSubscription, "BadNoSubscription"},
    {BadSequenceNumberUnknown, "BadSequenceNumberUnknown"},
    {BadMessageNotAvailable, "BadMessageNotAvailable"},
    {BadTcpServerTooBusy, "BadTcpServerTooBusy"},
    {BadTcpMessageTypeInvalid, "BadTcpMessageTypeInvalid"},
    {BadTcpSecureChannelUnknown, "BadTcpSecureChannelUnknown"},
    {BadTcpMessageTooLarge, "BadTcpMessageTooLarge"},
    {BadTcpInternalError, "BadTcpInternalError"},
    {BadTcpEndpointUrlInvalid, "BadTcpEndpointUrlInvalid"},
    {BadSecureChannelClosed, "BadSecureChannelClosed"},
    {BadSecureChannelTokenUnknown, "BadSecureChannelTokenUnknown"},
    {BadSequenceNumberInvalid, "BadSequenceNumberInvalid"},
    {BadProtocolVersionUnsupported, "BadProtocolVersionUnsupported"},
    {BadNotConnected, "BadNotConnected"},
    {BadDeviceFailure, "BadDeviceFailure"},
    {BadDeadbandFilterInvalid, "BadDeadbandFilterInvalid"},
    {BadInvalidArgument, "BadInvalidArgument"},
};

}  // namespace

std::string Name(uint32_t code) {
  uint32_t base = code & 0xFFFF0000u;  // without the info bits
  for (const NamedCode& n : kNames) {
    if (n.code == base) return n.name;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

}  // namespace opcua::status
