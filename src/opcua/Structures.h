#pragma once

// The structures of the services this server offers, with their fields in
// wire order. One Layout row per field.

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/Codec.h"
#include "opcua/NodeIds.h"
#include "opcua/Types.h"

namespace opcua {

enum class MessageSecurityMode : int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
enum class ApplicationType : int32_t { Server = 0, Client = 1, ClientAndServer = 2, DiscoveryServer = 3 };
enum class UserTokenType : int32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };
enum class SecurityTokenRequestType : int32_t { Issue = 0, Renew = 1 };
enum class BrowseDirection : int32_t { Forward = 0, Inverse = 1, Both = 2, Invalid = 3 };
enum class NodeClass : int32_t {
  Unspecified = 0,
  Object = 1,
  Variable = 2,
  Method = 4,
  ObjectType = 8,
  VariableType = 16,
  ReferenceType = 32,
  DataType = 64,
  View = 128,
};
enum class TimestampsToReturn : int32_t { Source = 0, Server = 1, Both = 2, Neither = 3, Invalid = 4 };
enum class MonitoringMode : int32_t { Disabled = 0, Sampling = 1, Reporting = 2 };
enum class DataChangeTrigger : int32_t { Status = 0, StatusValue = 1, StatusValueTimestamp = 2 };
enum class DeadbandType : uint32_t { None = 0, Absolute = 1, Percent = 2 };
enum class ServerState : int32_t { Running = 0, Failed = 1, NoConfiguration = 2, Suspended = 3, Shutdown = 4 };

// Attribute ids.
namespace attr {
constexpr uint32_t NodeId = 1;
constexpr uint32_t NodeClass = 2;
constexpr uint32_t BrowseName = 3;
constexpr uint32_t DisplayName = 4;
constexpr uint32_t Description = 5;
constexpr uint32_t WriteMask = 6;
constexpr uint32_t UserWriteMask = 7;
constexpr uint32_t IsAbstract = 8;
constexpr uint32_t Symmetric = 9;
constexpr uint32_t InverseName = 10;
constexpr uint32_t ContainsNoLoops = 11;
constexpr uint32_t EventNotifier = 12;
constexpr uint32_t Value = 13;
constexpr uint32_t DataType = 14;
constexpr uint32_t ValueRank = 15;
constexpr uint32_t ArrayDimensions = 16;
constexpr uint32_t AccessLevel = 17;
constexpr uint32_t UserAccessLevel = 18;
constexpr uint32_t MinimumSamplingInterval = 19;
constexpr uint32_t Historizing = 20;
constexpr uint32_t Executable = 21;
constexpr uint32_t UserExecutable = 22;
constexpr uint32_t DataTypeDefinition = 23;
constexpr uint32_t RolePermissions = 24;
constexpr uint32_t UserRolePermissions = 25;
constexpr uint32_t AccessRestrictions = 26;
constexpr uint32_t AccessLevelEx = 27;
}  // namespace attr

// Access level bits.
constexpr uint8_t kAccessRead = 0x01;
constexpr uint8_t kAccessWrite = 0x02;

// Browse result mask bits.
constexpr uint32_t kResultReferenceType = 0x01;
constexpr uint32_t kResultIsForward = 0x02;
constexpr uint32_t kResultNodeClass = 0x04;
constexpr uint32_t kResultBrowseName = 0x08;
constexpr uint32_t kResultDisplayName = 0x10;
constexpr uint32_t kResultTypeDefinition = 0x20;

constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
constexpr const char* kTransportProfileBinary = "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

// Request and response headers.

struct RequestHeader {
  NodeId authenticationToken;
  DateTime timestamp = 0;
  uint32_t requestHandle = 0;
  uint32_t returnDiagnostics = 0;
  std::string auditEntryId;
  uint32_t timeoutHint = 0;
  ExtensionObject additionalHeader;
};
template <>
struct Layout<RequestHeader> {
  static constexpr uint32_t kBinaryId = 391;
  static constexpr auto kFields = std::make_tuple(  //
      &RequestHeader::authenticationToken,          //
      &RequestHeader::timestamp,                    //
      &RequestHeader::requestHandle,                //
      &RequestHeader::returnDiagnostics,            //
      &RequestHeader::auditEntryId,                 //
      &RequestHeader::timeoutHint,                  //
      &RequestHeader::additionalHeader);
};

struct ResponseHeader {
  DateTime timestamp = 0;
  uint32_t requestHandle = 0;
  StatusCode serviceResult = 0;
  DiagnosticInfo serviceDiagnostics;
  std::vector<std::string> stringTable;
  ExtensionObject additionalHeader;
};
template <>
struct Layout<ResponseHeader> {
  static constexpr uint32_t kBinaryId = 394;
  static constexpr auto kFields = std::make_tuple(  //
      &ResponseHeader::timestamp,                   //
      &ResponseHeader::requestHandle,               //
      &ResponseHeader::serviceResult,               //
      &ResponseHeader::serviceDiagnostics,          //
      &ResponseHeader::stringTable,                 //
      &ResponseHeader::additionalHeader);
};

struct ServiceFault {
  ResponseHeader responseHeader;
};
template <>
struct Layout<ServiceFault> {
  static constexpr uint32_t kBinaryId = id::ServiceFaultEncoding;
  static constexpr auto kFields = std::make_tuple(&ServiceFault::responseHeader);
};

// Secure channel.

struct ChannelSecurityToken {
  uint32_t channelId = 0;
  uint32_t tokenId = 0;
  DateTime createdAt = 0;
  uint32_t revisedLifetime = 0;
};
template <>
struct Layout<ChannelSecurityToken> {
  static constexpr uint32_t kBinaryId = 443;
  static constexpr auto kFields = std::make_tuple(  //
      &ChannelSecurityToken::channelId,             //
      &ChannelSecurityToken::tokenId,               //
      &ChannelSecurityToken::createdAt,             //
      &ChannelSecurityToken::revisedLifetime);
};

struct OpenSecureChannelRequest {
  RequestHeader requestHeader;
  uint32_t clientProtocolVersion = 0;
  SecurityTokenRequestType requestType = SecurityTokenRequestType::Issue;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  ByteString clientNonce;
  uint32_t requestedLifetime = 0;
};
template <>
struct Layout<OpenSecureChannelRequest> {
  static constexpr uint32_t kBinaryId = id::OpenSecureChannelRequestEncoding;
  static constexpr auto kFields = std::make_tuple(       //
      &OpenSecureChannelRequest::requestHeader,          //
      &OpenSecureChannelRequest::clientProtocolVersion,  //
      &OpenSecureChannelRequest::requestType,            //
      &OpenSecureChannelRequest::securityMode,           //
      &OpenSecureChannelRequest::clientNonce,            //
      &OpenSecureChannelRequest::requestedLifetime);
};

struct OpenSecureChannelResponse {
  ResponseHeader responseHeader;
  uint32_t serverProtocolVersion = 0;
  ChannelSecurityToken securityToken;
  ByteString serverNonce;
};
template <>
struct Layout<OpenSecureChannelResponse> {
  static constexpr uint32_t kBinaryId = id::OpenSecureChannelResponseEncoding;
  static constexpr auto kFields = std::make_tuple(        //
      &OpenSecureChannelResponse::responseHeader,         //
      &OpenSecureChannelResponse::serverProtocolVersion,  //
      &OpenSecureChannelResponse::securityToken,          //
      &OpenSecureChannelResponse::serverNonce);
};

struct CloseSecureChannelRequest {
  RequestHeader requestHeader;
};
template <>
struct Layout<CloseSecureChannelRequest> {
  static constexpr uint32_t kBinaryId = id::CloseSecureChannelRequestEncoding;
  static constexpr auto kFields = std::make_tuple(&CloseSecureChannelRequest::requestHeader);
};

// Discovery.

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  ApplicationType applicationType = ApplicationType::Server;
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
};
template <>
struct Layout<ApplicationDescription> {
  static constexpr uint32_t kBinaryId = 310;
  static constexpr auto kFields = std::make_tuple(   //
      &ApplicationDescription::applicationUri,       //
      &ApplicationDescription::productUri,           //
      &ApplicationDescription::applicationName,      //
      &ApplicationDescription::applicationType,      //
      &ApplicationDescription::gatewayServerUri,     //
      &ApplicationDescription::discoveryProfileUri,  //
      &ApplicationDescription::discoveryUrls);
};

struct UserTokenPolicy {
  std::string policyId;
  UserTokenType tokenType = UserTokenType::Anonymous;
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
};
template <>
struct Layout<UserTokenPolicy> {
  static constexpr uint32_t kBinaryId = 306;
  static constexpr auto kFields = std::make_tuple(  //
      &UserTokenPolicy::policyId,                   //
      &UserTokenPolicy::tokenType,                  //
      &UserTokenPolicy::issuedTokenType,            //
      &UserTokenPolicy::issuerEndpointUrl,          //
      &UserTokenPolicy::securityPolicyUri);
};

struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  ByteString serverCertificate;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  uint8_t securityLevel = 0;
};
template <>
struct Layout<EndpointDescription> {
  static constexpr uint32_t kBinaryId = 314;
  static constexpr auto kFields = std::make_tuple(  //
      &EndpointDescription::endpointUrl,            //
      &EndpointDescription::server,                 //
      &EndpointDescription::serverCertificate,      //
      &EndpointDescription::securityMode,           //
      &EndpointDescription::securityPolicyUri,      //
      &EndpointDescription::userIdentityTokens,     //
      &EndpointDescription::transportProfileUri,    //
      &EndpointDescription::securityLevel);
};

struct GetEndpointsRequest {
  RequestHeader requestHeader;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> profileUris;
};
template <>
struct Layout<GetEndpointsRequest> {
  static constexpr uint32_t kBinaryId = id::GetEndpointsRequestEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &GetEndpointsRequest::requestHeader,          //
      &GetEndpointsRequest::endpointUrl,            //
      &GetEndpointsRequest::localeIds,              //
      &GetEndpointsRequest::profileUris);
};

struct GetEndpointsResponse {
  ResponseHeader responseHeader;
  std::vector<EndpointDescription> endpoints;
};
template <>
struct Layout<GetEndpointsResponse> {
  static constexpr uint32_t kBinaryId = id::GetEndpointsResponseEncoding;
  static constexpr auto kFields = std::make_tuple(&GetEndpointsResponse::responseHeader,  //
                                                  &GetEndpointsResponse::endpoints);
};

struct FindServersRequest {
  RequestHeader requestHeader;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> serverUris;
};
template <>
struct Layout<FindServersRequest> {
  static constexpr uint32_t kBinaryId = id::FindServersRequestEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &FindServersRequest::requestHeader,           //
      &FindServersRequest::endpointUrl,             //
      &FindServersRequest::localeIds,               //
      &FindServersRequest::serverUris);
};

struct FindServersResponse {
  ResponseHeader responseHeader;
  std::vector<ApplicationDescription> servers;
};
template <>
struct Layout<FindServersResponse> {
  static constexpr uint32_t kBinaryId = id::FindServersResponseEncoding;
  static constexpr auto kFields = std::make_tuple(&FindServersResponse::responseHeader,  //
                                                  &FindServersResponse::servers);
};

// Session.

struct SignatureData {
  std::string algorithm;
  ByteString signature;
};
template <>
struct Layout<SignatureData> {
  static constexpr uint32_t kBinaryId = 458;
  static constexpr auto kFields = std::make_tuple(&SignatureData::algorithm, &SignatureData::signature);
};

struct SignedSoftwareCertificate {
  ByteString certificateData;
  ByteString signature;
};
template <>
struct Layout<SignedSoftwareCertificate> {
  static constexpr uint32_t kBinaryId = 346;
  static constexpr auto kFields = std::make_tuple(&SignedSoftwareCertificate::certificateData,  //
                                                  &SignedSoftwareCertificate::signature);
};

struct CreateSessionRequest {
  RequestHeader requestHeader;
  ApplicationDescription clientDescription;
  std::string serverUri;
  std::string endpointUrl;
  std::string sessionName;
  ByteString clientNonce;
  ByteString clientCertificate;
  double requestedSessionTimeout = 0;
  uint32_t maxResponseMessageSize = 0;
};
template <>
struct Layout<CreateSessionRequest> {
  static constexpr uint32_t kBinaryId = id::CreateSessionRequestEncoding;
  static constexpr auto kFields = std::make_tuple(     //
      &CreateSessionRequest::requestHeader,            //
      &CreateSessionRequest::clientDescription,        //
      &CreateSessionRequest::serverUri,                //
      &CreateSessionRequest::endpointUrl,              //
      &CreateSessionRequest::sessionName,              //
      &CreateSessionRequest::clientNonce,              //
      &CreateSessionRequest::clientCertificate,        //
      &CreateSessionRequest::requestedSessionTimeout,  //
      &CreateSessionRequest::maxResponseMessageSize);
};

struct CreateSessionResponse {
  ResponseHeader responseHeader;
  NodeId sessionId;
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;
  ByteString serverNonce;
  ByteString serverCertificate;
  std::vector<EndpointDescription> serverEndpoints;
  std::vector<SignedSoftwareCertificate> serverSoftwareCertificates;
  SignatureData serverSignature;
  uint32_t maxRequestMessageSize = 0;
};
template <>
struct Layout<CreateSessionResponse> {
  static constexpr uint32_t kBinaryId = id::CreateSessionResponseEncoding;
  static constexpr auto kFields = std::make_tuple(         //
      &CreateSessionResponse::responseHeader,              //
      &CreateSessionResponse::sessionId,                   //
      &CreateSessionResponse::authenticationToken,         //
      &CreateSessionResponse::revisedSessionTimeout,       //
      &CreateSessionResponse::serverNonce,                 //
      &CreateSessionResponse::serverCertificate,           //
      &CreateSessionResponse::serverEndpoints,             //
      &CreateSessionResponse::serverSoftwareCertificates,  //
      &CreateSessionResponse::serverSignature,             //
      &CreateSessionResponse::maxRequestMessageSize);
};

struct ActivateSessionRequest {
  RequestHeader requestHeader;
  SignatureData clientSignature;
  std::vector<SignedSoftwareCertificate> clientSoftwareCertificates;
  std::vector<std::string> localeIds;
  ExtensionObject userIdentityToken;
  SignatureData userTokenSignature;
};
template <>
struct Layout<ActivateSessionRequest> {
  static constexpr uint32_t kBinaryId = id::ActivateSessionRequestEncoding;
  static constexpr auto kFields = std::make_tuple(          //
      &ActivateSessionRequest::requestHeader,               //
      &ActivateSessionRequest::clientSignature,             //
      &ActivateSessionRequest::clientSoftwareCertificates,  //
      &ActivateSessionRequest::localeIds,                   //
      &ActivateSessionRequest::userIdentityToken,           //
      &ActivateSessionRequest::userTokenSignature);
};

struct ActivateSessionResponse {
  ResponseHeader responseHeader;
  ByteString serverNonce;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<ActivateSessionResponse> {
  static constexpr uint32_t kBinaryId = id::ActivateSessionResponseEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &ActivateSessionResponse::responseHeader,     //
      &ActivateSessionResponse::serverNonce,        //
      &ActivateSessionResponse::results,            //
      &ActivateSessionResponse::diagnosticInfos);
};

struct CloseSessionRequest {
  RequestHeader requestHeader;
  bool deleteSubscriptions = true;
};
template <>
struct Layout<CloseSessionRequest> {
  static constexpr uint32_t kBinaryId = id::CloseSessionRequestEncoding;
  static constexpr auto kFields = std::make_tuple(&CloseSessionRequest::requestHeader,  //
                                                  &CloseSessionRequest::deleteSubscriptions);
};

struct CloseSessionResponse {
  ResponseHeader responseHeader;
};
template <>
struct Layout<CloseSessionResponse> {
  static constexpr uint32_t kBinaryId = id::CloseSessionResponseEncoding;
  static constexpr auto kFields = std::make_tuple(&CloseSessionResponse::responseHeader);
};

// Identity tokens (inside ActivateSessionRequest::userIdentityToken).

struct AnonymousIdentityToken {
  std::string policyId;
};
template <>
struct Layout<AnonymousIdentityToken> {
  static constexpr uint32_t kBinaryId = id::AnonymousIdentityTokenEncoding;
  static constexpr auto kFields = std::make_tuple(&AnonymousIdentityToken::policyId);
};

struct UserNameIdentityToken {
  std::string policyId;
  std::string userName;
  ByteString password;
  std::string encryptionAlgorithm;
};
template <>
struct Layout<UserNameIdentityToken> {
  static constexpr uint32_t kBinaryId = id::UserNameIdentityTokenEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &UserNameIdentityToken::policyId,             //
      &UserNameIdentityToken::userName,             //
      &UserNameIdentityToken::password,             //
      &UserNameIdentityToken::encryptionAlgorithm);
};

// View.

struct ViewDescription {
  NodeId viewId;
  DateTime timestamp = 0;
  uint32_t viewVersion = 0;
};
template <>
struct Layout<ViewDescription> {
  static constexpr uint32_t kBinaryId = 513;
  static constexpr auto kFields = std::make_tuple(  //
      &ViewDescription::viewId,                     //
      &ViewDescription::timestamp,                  //
      &ViewDescription::viewVersion);
};

struct BrowseDescription {
  NodeId nodeId;
  BrowseDirection browseDirection = BrowseDirection::Forward;
  NodeId referenceTypeId;
  bool includeSubtypes = true;
  uint32_t nodeClassMask = 0;
  uint32_t resultMask = 0x3F;
};
template <>
struct Layout<BrowseDescription> {
  static constexpr uint32_t kBinaryId = 516;
  static constexpr auto kFields = std::make_tuple(  //
      &BrowseDescription::nodeId,                   //
      &BrowseDescription::browseDirection,          //
      &BrowseDescription::referenceTypeId,          //
      &BrowseDescription::includeSubtypes,          //
      &BrowseDescription::nodeClassMask,            //
      &BrowseDescription::resultMask);
};

struct ReferenceDescription {
  NodeId referenceTypeId;
  bool isForward = true;
  ExpandedNodeId nodeId;
  QualifiedName browseName;
  LocalizedText displayName;
  NodeClass nodeClass = NodeClass::Unspecified;
  ExpandedNodeId typeDefinition;
};
template <>
struct Layout<ReferenceDescription> {
  static constexpr uint32_t kBinaryId = 520;
  static constexpr auto kFields = std::make_tuple(  //
      &ReferenceDescription::referenceTypeId,       //
      &ReferenceDescription::isForward,             //
      &ReferenceDescription::nodeId,                //
      &ReferenceDescription::browseName,            //
      &ReferenceDescription::displayName,           //
      &ReferenceDescription::nodeClass,             //
      &ReferenceDescription::typeDefinition);
};

struct BrowseResult {
  StatusCode statusCode = 0;
  ByteString continuationPoint;
  std::vector<ReferenceDescription> references;
};
template <>
struct Layout<BrowseResult> {
  static constexpr uint32_t kBinaryId = 524;
  static constexpr auto kFields = std::make_tuple(  //
      &BrowseResult::statusCode,                    //
      &BrowseResult::continuationPoint,             //
      &BrowseResult::references);
};

struct BrowseRequest {
  RequestHeader requestHeader;
  ViewDescription view;
  uint32_t requestedMaxReferencesPerNode = 0;
  std::vector<BrowseDescription> nodesToBrowse;
};
template <>
struct Layout<BrowseRequest> {
  static constexpr uint32_t kBinaryId = id::BrowseRequestEncoding;
  static constexpr auto kFields = std::make_tuple(    //
      &BrowseRequest::requestHeader,                  //
      &BrowseRequest::view,                           //
      &BrowseRequest::requestedMaxReferencesPerNode,  //
      &BrowseRequest::nodesToBrowse);
};

struct BrowseResponse {
  ResponseHeader responseHeader;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<BrowseResponse> {
  static constexpr uint32_t kBinaryId = id::BrowseResponseEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &BrowseResponse::responseHeader,              //
      &BrowseResponse::results,                     //
      &BrowseResponse::diagnosticInfos);
};

struct BrowseNextRequest {
  RequestHeader requestHeader;
  bool releaseContinuationPoints = false;
  std::vector<ByteString> continuationPoints;
};
template <>
struct Layout<BrowseNextRequest> {
  static constexpr uint32_t kBinaryId = id::BrowseNextRequestEncoding;
  static constexpr auto kFields = std::make_tuple(    //
      &BrowseNextRequest::requestHeader,              //
      &BrowseNextRequest::releaseContinuationPoints,  //
      &BrowseNextRequest::continuationPoints);
};

struct BrowseNextResponse {
  ResponseHeader responseHeader;
  std::vector<BrowseResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<BrowseNextResponse> {
  static constexpr uint32_t kBinaryId = id::BrowseNextResponseEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &BrowseNextResponse::responseHeader,          //
      &BrowseNextResponse::results,                 //
      &BrowseNextResponse::diagnosticInfos);
};

struct RelativePathElement {
  NodeId referenceTypeId;
  bool isInverse = false;
  bool includeSubtypes = true;
  QualifiedName targetName;
};
template <>
struct Layout<RelativePathElement> {
  static constexpr uint32_t kBinaryId = 539;
  static constexpr auto kFields = std::make_tuple(  //
      &RelativePathElement::referenceTypeId,        //
      &RelativePathElement::isInverse,              //
      &RelativePathElement::includeSubtypes,        //
      &RelativePathElement::targetName);
};

struct RelativePath {
  std::vector<RelativePathElement> elements;
};
template <>
struct Layout<RelativePath> {
  static constexpr uint32_t kBinaryId = 542;
  static constexpr auto kFields = std::make_tuple(&RelativePath::elements);
};

struct BrowsePath {
  NodeId startingNode;
  RelativePath relativePath;
};
template <>
struct Layout<BrowsePath> {
  static constexpr uint32_t kBinaryId = 545;
  static constexpr auto kFields = std::make_tuple(&BrowsePath::startingNode, &BrowsePath::relativePath);
};

struct BrowsePathTarget {
  ExpandedNodeId targetId;
  uint32_t remainingPathIndex = 0xFFFFFFFFu;
};
template <>
struct Layout<BrowsePathTarget> {
  static constexpr uint32_t kBinaryId = 548;
  static constexpr auto kFields = std::make_tuple(&BrowsePathTarget::targetId,  //
                                                  &BrowsePathTarget::remainingPathIndex);
};

struct BrowsePathResult {
  StatusCode statusCode = 0;
  std::vector<BrowsePathTarget> targets;
};
template <>
struct Layout<BrowsePathResult> {
  static constexpr uint32_t kBinaryId = 551;
  static constexpr auto kFields = std::make_tuple(&BrowsePathResult::statusCode, &BrowsePathResult::targets);
};

struct TranslateBrowsePathsRequest {
  RequestHeader requestHeader;
  std::vector<BrowsePath> browsePaths;
};
template <>
struct Layout<TranslateBrowsePathsRequest> {
  static constexpr uint32_t kBinaryId = id::TranslateBrowsePathsRequestEncoding;
  static constexpr auto kFields = std::make_tuple(&TranslateBrowsePathsRequest::requestHeader,  //
                                                  &TranslateBrowsePathsRequest::browsePaths);
};

struct TranslateBrowsePathsResponse {
  ResponseHeader responseHeader;
  std::vector<BrowsePathResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<TranslateBrowsePathsResponse> {
  static constexpr uint32_t kBinaryId = id::TranslateBrowsePathsResponseEncoding;
  static constexpr auto kFields = std::make_tuple(    //
      &TranslateBrowsePathsResponse::responseHeader,  //
      &TranslateBrowsePathsResponse::results,         //
      &TranslateBrowsePathsResponse::diagnosticInfos);
};

struct RegisterNodesRequest {
  RequestHeader requestHeader;
  std::vector<NodeId> nodesToRegister;
};
template <>
struct Layout<RegisterNodesRequest> {
  static constexpr uint32_t kBinaryId = id::RegisterNodesRequestEncoding;
  static constexpr auto kFields = std::make_tuple(&RegisterNodesRequest::requestHeader,  //
                                                  &RegisterNodesRequest::nodesToRegister);
};

struct RegisterNodesResponse {
  ResponseHeader responseHeader;
  std::vector<NodeId> registeredNodeIds;
};
template <>
struct Layout<RegisterNodesResponse> {
  static constexpr uint32_t kBinaryId = id::RegisterNodesResponseEncoding;
  static constexpr auto kFields = std::make_tuple(&RegisterNodesResponse::responseHeader,  //
                                                  &RegisterNodesResponse::registeredNodeIds);
};

struct UnregisterNodesRequest {
  RequestHeader requestHeader;
  std::vector<NodeId> nodesToUnregister;
};
template <>
struct Layout<UnregisterNodesRequest> {
  static constexpr uint32_t kBinaryId = id::UnregisterNodesRequestEncoding;
  static constexpr auto kFields = std::make_tuple(&UnregisterNodesRequest::requestHeader,  //
                                                  &UnregisterNodesRequest::nodesToUnregister);
};

struct UnregisterNodesResponse {
  ResponseHeader responseHeader;
};
template <>
struct Layout<UnregisterNodesResponse> {
  static constexpr uint32_t kBinaryId = id::UnregisterNodesResponseEncoding;
  static constexpr auto kFields = std::make_tuple(&UnregisterNodesResponse::responseHeader);
};

// Attribute.

struct ReadValueId {
  NodeId nodeId;
  uint32_t attributeId = attr::Value;
  std::string indexRange;
  QualifiedName dataEncoding;
};
template <>
struct Layout<ReadValueId> {
  static constexpr uint32_t kBinaryId = 628;
  static constexpr auto kFields = std::make_tuple(  //
      &ReadValueId::nodeId,                         //
      &ReadValueId::attributeId,                    //
      &ReadValueId::indexRange,                     //
      &ReadValueId::dataEncoding);
};

struct ReadRequest {
  RequestHeader requestHeader;
  double maxAge = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
  std::vector<ReadValueId> nodesToRead;
};
template <>
struct Layout<ReadRequest> {
  static constexpr uint32_t kBinaryId = id::ReadRequestEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &ReadRequest::requestHeader,                  //
      &ReadRequest::maxAge,                         //
      &ReadRequest::timestampsToReturn,             //
      &ReadRequest::nodesToRead);
};

struct ReadResponse {
  ResponseHeader responseHeader;
  std::vector<DataValue> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<ReadResponse> {
  static constexpr uint32_t kBinaryId = id::ReadResponseEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &ReadResponse::responseHeader,                //
      &ReadResponse::results,                       //
      &ReadResponse::diagnosticInfos);
};

struct WriteValue {
  NodeId nodeId;
  uint32_t attributeId = attr::Value;
  std::string indexRange;
  DataValue value;
};
template <>
struct Layout<WriteValue> {
  static constexpr uint32_t kBinaryId = 670;
  static constexpr auto kFields = std::make_tuple(  //
      &WriteValue::nodeId,                          //
      &WriteValue::attributeId,                     //
      &WriteValue::indexRange,                      //
      &WriteValue::value);
};

struct WriteRequest {
  RequestHeader requestHeader;
  std::vector<WriteValue> nodesToWrite;
};
template <>
struct Layout<WriteRequest> {
  static constexpr uint32_t kBinaryId = id::WriteRequestEncoding;
  static constexpr auto kFields = std::make_tuple(&WriteRequest::requestHeader, &WriteRequest::nodesToWrite);
};

struct WriteResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<WriteResponse> {
  static constexpr uint32_t kBinaryId = id::WriteResponseEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &WriteResponse::responseHeader,               //
      &WriteResponse::results,                      //
      &WriteResponse::diagnosticInfos);
};

// Subscription.

struct CreateSubscriptionRequest {
  RequestHeader requestHeader;
  double requestedPublishingInterval = 0;
  uint32_t requestedLifetimeCount = 0;
  uint32_t requestedMaxKeepAliveCount = 0;
  uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  uint8_t priority = 0;
};
template <>
struct Layout<CreateSubscriptionRequest> {
  static constexpr uint32_t kBinaryId = id::CreateSubscriptionRequestEncoding;
  static constexpr auto kFields = std::make_tuple(              //
      &CreateSubscriptionRequest::requestHeader,                //
      &CreateSubscriptionRequest::requestedPublishingInterval,  //
      &CreateSubscriptionRequest::requestedLifetimeCount,       //
      &CreateSubscriptionRequest::requestedMaxKeepAliveCount,   //
      &CreateSubscriptionRequest::maxNotificationsPerPublish,   //
      &CreateSubscriptionRequest::publishingEnabled,            //
      &CreateSubscriptionRequest::priority);
};

struct CreateSubscriptionResponse {
  ResponseHeader responseHeader;
  uint32_t subscriptionId = 0;
  double revisedPublishingInterval = 0;
  uint32_t revisedLifetimeCount = 0;
  uint32_t revisedMaxKeepAliveCount = 0;
};
template <>
struct Layout<CreateSubscriptionResponse> {
  static constexpr uint32_t kBinaryId = id::CreateSubscriptionResponseEncoding;
  static constexpr auto kFields = std::make_tuple(             //
      &CreateSubscriptionResponse::responseHeader,             //
      &CreateSubscriptionResponse::subscriptionId,             //
      &CreateSubscriptionResponse::revisedPublishingInterval,  //
      &CreateSubscriptionResponse::revisedLifetimeCount,       //
      &CreateSubscriptionResponse::revisedMaxKeepAliveCount);
};

struct ModifySubscriptionRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  double requestedPublishingInterval = 0;
  uint32_t requestedLifetimeCount = 0;
  uint32_t requestedMaxKeepAliveCount = 0;
  uint32_t maxNotificationsPerPublish = 0;
  uint8_t priority = 0;
};
template <>
struct Layout<ModifySubscriptionRequest> {
  static constexpr uint32_t kBinaryId = id::ModifySubscriptionRequestEncoding;
  static constexpr auto kFields = std::make_tuple(              //
      &ModifySubscriptionRequest::requestHeader,                //
      &ModifySubscriptionRequest::subscriptionId,               //
      &ModifySubscriptionRequest::requestedPublishingInterval,  //
      &ModifySubscriptionRequest::requestedLifetimeCount,       //
      &ModifySubscriptionRequest::requestedMaxKeepAliveCount,   //
      &ModifySubscriptionRequest::maxNotificationsPerPublish,   //
      &ModifySubscriptionRequest::priority);
};

struct ModifySubscriptionResponse {
  ResponseHeader responseHeader;
  double revisedPublishingInterval = 0;
  uint32_t revisedLifetimeCount = 0;
  uint32_t revisedMaxKeepAliveCount = 0;
};
template <>
struct Layout<ModifySubscriptionResponse> {
  static constexpr uint32_t kBinaryId = id::ModifySubscriptionResponseEncoding;
  static constexpr auto kFields = std::make_tuple(             //
      &ModifySubscriptionResponse::responseHeader,             //
      &ModifySubscriptionResponse::revisedPublishingInterval,  //
      &ModifySubscriptionResponse::revisedLifetimeCount,       //
      &ModifySubscriptionResponse::revisedMaxKeepAliveCount);
};

struct SetPublishingModeRequest {
  RequestHeader requestHeader;
  bool publishingEnabled = true;
  std::vector<uint32_t> subscriptionIds;
};
template <>
struct Layout<SetPublishingModeRequest> {
  static constexpr uint32_t kBinaryId = id::SetPublishingModeRequestEncoding;
  static constexpr auto kFields = std::make_tuple(   //
      &SetPublishingModeRequest::requestHeader,      //
      &SetPublishingModeRequest::publishingEnabled,  //
      &SetPublishingModeRequest::subscriptionIds);
};

struct SetPublishingModeResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<SetPublishingModeResponse> {
  static constexpr uint32_t kBinaryId = id::SetPublishingModeResponseEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &SetPublishingModeResponse::responseHeader,   //
      &SetPublishingModeResponse::results,          //
      &SetPublishingModeResponse::diagnosticInfos);
};

struct DeleteSubscriptionsRequest {
  RequestHeader requestHeader;
  std::vector<uint32_t> subscriptionIds;
};
template <>
struct Layout<DeleteSubscriptionsRequest> {
  static constexpr uint32_t kBinaryId = id::DeleteSubscriptionsRequestEncoding;
  static constexpr auto kFields = std::make_tuple(&DeleteSubscriptionsRequest::requestHeader,  //
                                                  &DeleteSubscriptionsRequest::subscriptionIds);
};

struct DeleteSubscriptionsResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<DeleteSubscriptionsResponse> {
  static constexpr uint32_t kBinaryId = id::DeleteSubscriptionsResponseEncoding;
  static constexpr auto kFields = std::make_tuple(   //
      &DeleteSubscriptionsResponse::responseHeader,  //
      &DeleteSubscriptionsResponse::results,         //
      &DeleteSubscriptionsResponse::diagnosticInfos);
};

struct SubscriptionAcknowledgement {
  uint32_t subscriptionId = 0;
  uint32_t sequenceNumber = 0;
};
template <>
struct Layout<SubscriptionAcknowledgement> {
  static constexpr uint32_t kBinaryId = 823;
  static constexpr auto kFields = std::make_tuple(&SubscriptionAcknowledgement::subscriptionId,  //
                                                  &SubscriptionAcknowledgement::sequenceNumber);
};

struct PublishRequest {
  RequestHeader requestHeader;
  std::vector<SubscriptionAcknowledgement> subscriptionAcknowledgements;
};
template <>
struct Layout<PublishRequest> {
  static constexpr uint32_t kBinaryId = id::PublishRequestEncoding;
  static constexpr auto kFields = std::make_tuple(&PublishRequest::requestHeader,  //
                                                  &PublishRequest::subscriptionAcknowledgements);
};

struct NotificationMessage {
  uint32_t sequenceNumber = 0;
  DateTime publishTime = 0;
  std::vector<ExtensionObject> notificationData;
};
template <>
struct Layout<NotificationMessage> {
  static constexpr uint32_t kBinaryId = 805;
  static constexpr auto kFields = std::make_tuple(  //
      &NotificationMessage::sequenceNumber,         //
      &NotificationMessage::publishTime,            //
      &NotificationMessage::notificationData);
};

struct MonitoredItemNotification {
  uint32_t clientHandle = 0;
  DataValue value;
};
template <>
struct Layout<MonitoredItemNotification> {
  static constexpr uint32_t kBinaryId = 808;
  static constexpr auto kFields = std::make_tuple(&MonitoredItemNotification::clientHandle,  //
                                                  &MonitoredItemNotification::value);
};

struct DataChangeNotification {
  std::vector<MonitoredItemNotification> monitoredItems;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<DataChangeNotification> {
  static constexpr uint32_t kBinaryId = id::DataChangeNotificationEncoding;
  static constexpr auto kFields = std::make_tuple(&DataChangeNotification::monitoredItems,  //
                                                  &DataChangeNotification::diagnosticInfos);
};

struct StatusChangeNotification {
  StatusCode status = 0;
  DiagnosticInfo diagnosticInfo;
};
template <>
struct Layout<StatusChangeNotification> {
  static constexpr uint32_t kBinaryId = id::StatusChangeNotificationEncoding;
  static constexpr auto kFields = std::make_tuple(&StatusChangeNotification::status,  //
                                                  &StatusChangeNotification::diagnosticInfo);
};

struct PublishResponse {
  ResponseHeader responseHeader;
  uint32_t subscriptionId = 0;
  std::vector<uint32_t> availableSequenceNumbers;
  bool moreNotifications = false;
  NotificationMessage notificationMessage;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<PublishResponse> {
  static constexpr uint32_t kBinaryId = id::PublishResponseEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &PublishResponse::responseHeader,             //
      &PublishResponse::subscriptionId,             //
      &PublishResponse::availableSequenceNumbers,   //
      &PublishResponse::moreNotifications,          //
      &PublishResponse::notificationMessage,        //
      &PublishResponse::results,                    //
      &PublishResponse::diagnosticInfos);
};

struct RepublishRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  uint32_t retransmitSequenceNumber = 0;
};
template <>
struct Layout<RepublishRequest> {
  static constexpr uint32_t kBinaryId = id::RepublishRequestEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &RepublishRequest::requestHeader,             //
      &RepublishRequest::subscriptionId,            //
      &RepublishRequest::retransmitSequenceNumber);
};

struct RepublishResponse {
  ResponseHeader responseHeader;
  NotificationMessage notificationMessage;
};
template <>
struct Layout<RepublishResponse> {
  static constexpr uint32_t kBinaryId = id::RepublishResponseEncoding;
  static constexpr auto kFields = std::make_tuple(&RepublishResponse::responseHeader,  //
                                                  &RepublishResponse::notificationMessage);
};

// Monitored items.

struct DataChangeFilter {
  DataChangeTrigger trigger = DataChangeTrigger::StatusValue;
  DeadbandType deadbandType = DeadbandType::None;
  double deadbandValue = 0;
};
template <>
struct Layout<DataChangeFilter> {
  static constexpr uint32_t kBinaryId = id::DataChangeFilterEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &DataChangeFilter::trigger,                   //
      &DataChangeFilter::deadbandType,              //
      &DataChangeFilter::deadbandValue);
};

struct MonitoringParameters {
  uint32_t clientHandle = 0;
  double samplingInterval = 0;
  ExtensionObject filter;
  uint32_t queueSize = 1;
  bool discardOldest = true;
};
template <>
struct Layout<MonitoringParameters> {
  static constexpr uint32_t kBinaryId = 742;
  static constexpr auto kFields = std::make_tuple(  //
      &MonitoringParameters::clientHandle,          //
      &MonitoringParameters::samplingInterval,      //
      &MonitoringParameters::filter,                //
      &MonitoringParameters::queueSize,             //
      &MonitoringParameters::discardOldest);
};

struct MonitoredItemCreateRequest {
  ReadValueId itemToMonitor;
  MonitoringMode monitoringMode = MonitoringMode::Reporting;
  MonitoringParameters requestedParameters;
};
template <>
struct Layout<MonitoredItemCreateRequest> {
  static constexpr uint32_t kBinaryId = 745;
  static constexpr auto kFields = std::make_tuple(  //
      &MonitoredItemCreateRequest::itemToMonitor,   //
      &MonitoredItemCreateRequest::monitoringMode,  //
      &MonitoredItemCreateRequest::requestedParameters);
};

struct MonitoredItemCreateResult {
  StatusCode statusCode = 0;
  uint32_t monitoredItemId = 0;
  double revisedSamplingInterval = 0;
  uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
};
template <>
struct Layout<MonitoredItemCreateResult> {
  static constexpr uint32_t kBinaryId = 748;
  static constexpr auto kFields = std::make_tuple(          //
      &MonitoredItemCreateResult::statusCode,               //
      &MonitoredItemCreateResult::monitoredItemId,          //
      &MonitoredItemCreateResult::revisedSamplingInterval,  //
      &MonitoredItemCreateResult::revisedQueueSize,         //
      &MonitoredItemCreateResult::filterResult);
};

struct CreateMonitoredItemsRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
  std::vector<MonitoredItemCreateRequest> itemsToCreate;
};
template <>
struct Layout<CreateMonitoredItemsRequest> {
  static constexpr uint32_t kBinaryId = id::CreateMonitoredItemsRequestEncoding;
  static constexpr auto kFields = std::make_tuple(       //
      &CreateMonitoredItemsRequest::requestHeader,       //
      &CreateMonitoredItemsRequest::subscriptionId,      //
      &CreateMonitoredItemsRequest::timestampsToReturn,  //
      &CreateMonitoredItemsRequest::itemsToCreate);
};

struct CreateMonitoredItemsResponse {
  ResponseHeader responseHeader;
  std::vector<MonitoredItemCreateResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<CreateMonitoredItemsResponse> {
  static constexpr uint32_t kBinaryId = id::CreateMonitoredItemsResponseEncoding;
  static constexpr auto kFields = std::make_tuple(    //
      &CreateMonitoredItemsResponse::responseHeader,  //
      &CreateMonitoredItemsResponse::results,         //
      &CreateMonitoredItemsResponse::diagnosticInfos);
};

struct MonitoredItemModifyRequest {
  uint32_t monitoredItemId = 0;
  MonitoringParameters requestedParameters;
};
template <>
struct Layout<MonitoredItemModifyRequest> {
  static constexpr uint32_t kBinaryId = 757;
  static constexpr auto kFields = std::make_tuple(&MonitoredItemModifyRequest::monitoredItemId,  //
                                                  &MonitoredItemModifyRequest::requestedParameters);
};

struct MonitoredItemModifyResult {
  StatusCode statusCode = 0;
  double revisedSamplingInterval = 0;
  uint32_t revisedQueueSize = 0;
  ExtensionObject filterResult;
};
template <>
struct Layout<MonitoredItemModifyResult> {
  static constexpr uint32_t kBinaryId = 760;
  static constexpr auto kFields = std::make_tuple(          //
      &MonitoredItemModifyResult::statusCode,               //
      &MonitoredItemModifyResult::revisedSamplingInterval,  //
      &MonitoredItemModifyResult::revisedQueueSize,         //
      &MonitoredItemModifyResult::filterResult);
};

struct ModifyMonitoredItemsRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::Both;
  std::vector<MonitoredItemModifyRequest> itemsToModify;
};
template <>
struct Layout<ModifyMonitoredItemsRequest> {
  static constexpr uint32_t kBinaryId = id::ModifyMonitoredItemsRequestEncoding;
  static constexpr auto kFields = std::make_tuple(       //
      &ModifyMonitoredItemsRequest::requestHeader,       //
      &ModifyMonitoredItemsRequest::subscriptionId,      //
      &ModifyMonitoredItemsRequest::timestampsToReturn,  //
      &ModifyMonitoredItemsRequest::itemsToModify);
};

struct ModifyMonitoredItemsResponse {
  ResponseHeader responseHeader;
  std::vector<MonitoredItemModifyResult> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<ModifyMonitoredItemsResponse> {
  static constexpr uint32_t kBinaryId = id::ModifyMonitoredItemsResponseEncoding;
  static constexpr auto kFields = std::make_tuple(    //
      &ModifyMonitoredItemsResponse::responseHeader,  //
      &ModifyMonitoredItemsResponse::results,         //
      &ModifyMonitoredItemsResponse::diagnosticInfos);
};

struct SetMonitoringModeRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  MonitoringMode monitoringMode = MonitoringMode::Reporting;
  std::vector<uint32_t> monitoredItemIds;
};
template <>
struct Layout<SetMonitoringModeRequest> {
  static constexpr uint32_t kBinaryId = id::SetMonitoringModeRequestEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &SetMonitoringModeRequest::requestHeader,     //
      &SetMonitoringModeRequest::subscriptionId,    //
      &SetMonitoringModeRequest::monitoringMode,    //
      &SetMonitoringModeRequest::monitoredItemIds);
};

struct SetMonitoringModeResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<SetMonitoringModeResponse> {
  static constexpr uint32_t kBinaryId = id::SetMonitoringModeResponseEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &SetMonitoringModeResponse::responseHeader,   //
      &SetMonitoringModeResponse::results,          //
      &SetMonitoringModeResponse::diagnosticInfos);
};

struct DeleteMonitoredItemsRequest {
  RequestHeader requestHeader;
  uint32_t subscriptionId = 0;
  std::vector<uint32_t> monitoredItemIds;
};
template <>
struct Layout<DeleteMonitoredItemsRequest> {
  static constexpr uint32_t kBinaryId = id::DeleteMonitoredItemsRequestEncoding;
  static constexpr auto kFields = std::make_tuple(   //
      &DeleteMonitoredItemsRequest::requestHeader,   //
      &DeleteMonitoredItemsRequest::subscriptionId,  //
      &DeleteMonitoredItemsRequest::monitoredItemIds);
};

struct DeleteMonitoredItemsResponse {
  ResponseHeader responseHeader;
  std::vector<StatusCode> results;
  std::vector<DiagnosticInfo> diagnosticInfos;
};
template <>
struct Layout<DeleteMonitoredItemsResponse> {
  static constexpr uint32_t kBinaryId = id::DeleteMonitoredItemsResponseEncoding;
  static constexpr auto kFields = std::make_tuple(    //
      &DeleteMonitoredItemsResponse::responseHeader,  //
      &DeleteMonitoredItemsResponse::results,         //
      &DeleteMonitoredItemsResponse::diagnosticInfos);
};

// Values of the server object.

struct BuildInfo {
  std::string productUri;
  std::string manufacturerName;
  std::string productName;
  std::string softwareVersion;
  std::string buildNumber;
  DateTime buildDate = 0;
};
template <>
struct Layout<BuildInfo> {
  static constexpr uint32_t kBinaryId = id::BuildInfoEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &BuildInfo::productUri,                       //
      &BuildInfo::manufacturerName,                 //
      &BuildInfo::productName,                      //
      &BuildInfo::softwareVersion,                  //
      &BuildInfo::buildNumber,                      //
      &BuildInfo::buildDate);
};

struct ServerStatusDataType {
  DateTime startTime = 0;
  DateTime currentTime = 0;
  ServerState state = ServerState::Running;
  BuildInfo buildInfo;
  uint32_t secondsTillShutdown = 0;
  LocalizedText shutdownReason;
};
template <>
struct Layout<ServerStatusDataType> {
  static constexpr uint32_t kBinaryId = id::ServerStatusDataTypeEncoding;
  static constexpr auto kFields = std::make_tuple(  //
      &ServerStatusDataType::startTime,             //
      &ServerStatusDataType::currentTime,           //
      &ServerStatusDataType::state,                 //
      &ServerStatusDataType::buildInfo,             //
      &ServerStatusDataType::secondsTillShutdown,   //
      &ServerStatusDataType::shutdownReason);
};

}  // namespace opcua
