// Every status code the system raises with the "error_constant" written
// beside it, one row per pair: a code can carry several constants, and a
// reader finds here every pair a payload can show. Rows are named after their
// constant's text.
#pragma once

#include <cstdint>

namespace zuerr {

// A code and the "error_constant" raised with it; null writes no constant.
struct ErrorCode {
  int32_t code;
  const char* errorConstant;
};

namespace errors {

// The platform's own codes.
inline constexpr ErrorCode kOutOfMemory{-52000, nullptr};
inline constexpr ErrorCode kMemoryFull{-52000, "nZUORSAS100::tStatus::kMemoryFull"};
inline constexpr ErrorCode kZuorsaMemoryFull{-52000, "zuorsaerr_memoryFull"};
inline constexpr ErrorCode kFeatureUnsupported{-52002, "nZUORSAS100::tStatus::kFeatureUnsupported"};
inline constexpr ErrorCode kSoftwareFault{-52003, "nZUORSAS100::tStatus::kSoftwareFault"};
inline constexpr ErrorCode kZuorsaSoftwareFault{-52003,
                                                "zuorsaerr_softwareFaultORSAInternalUseOnly"};
inline constexpr ErrorCode kInvalidParameter{-52005, "nZUORSAS100::tStatus::kInvalidParameter"};
inline constexpr ErrorCode kZuorsaInvalidParameter{-52005, "zuorsaerr_invalidParameter"};
inline constexpr ErrorCode kZuorsaResourceNotFound{-52006, "zuorsaerr_resourceNotFound"};
inline constexpr ErrorCode kTimedOut{-52007, nullptr};
inline constexpr ErrorCode kZuorsaOsFault{-52008, "zuorsaerr_osFault"};
inline constexpr ErrorCode kCommunicationsFault{-52024,
                                                "nZUORSAS100::tStatus::kCommunicationsFault"};
// A routing adaptor's attribute getter that the adaptor does not implement.
inline constexpr ErrorCode kAttributeNotImplemented{-50003, "-50003"};

// The daemon's.
// A route's source or destination terminal, or any other terminal, that is
// not found; the caller of the lookup chooses which.
inline constexpr ErrorCode kSourceTerminalNotFound{-89120, "errorCodeToUse"};
inline constexpr ErrorCode kDestinationTerminalNotFound{-89121, "errorCodeToUse"};
inline constexpr ErrorCode kTerminalNotFound{-89129, "errorCodeToUse"};
inline constexpr ErrorCode kStatusDeviceNameNotFound{-88717, "kStatusDeviceNameNotFound"};
inline constexpr ErrorCode kErrorInvalidState{-89110, "zusarn::kErrorInvalidState"};
inline constexpr ErrorCode kErrorInvalidTicket{-89110, "zusarn::kErrorInvalidTicket"};
inline constexpr ErrorCode kErrorAmbiguous{-89110, "kErrorAmbiguous"};
inline constexpr ErrorCode kZusarnErrorAmbiguous{-89110, "zusarn::kErrorAmbiguous"};
inline constexpr ErrorCode kErrorBadParam{-89110, "zusarn::kErrorBadParam"};
inline constexpr ErrorCode kErrorBadClient{-89110, "zusarn::kErrorBadClient"};
inline constexpr ErrorCode kInternalRoutingSoftwareError{
    -89110, "zusarn::errors::kInternalRoutingSoftwareError"};
inline constexpr ErrorCode kErrorTrigLineNotFound{-89125, "zusarn::errors::kErrorTrigLineNotFound"};
inline constexpr ErrorCode kErrorInvalidTerm{-89129, "zusarn::errors::kErrorInvalidTerm"};
inline constexpr ErrorCode kUnqualifiedErrorInvalidTerm{-89129, "errors::kErrorInvalidTerm"};
inline constexpr ErrorCode kErrorDevAbsentOrUnavailable{
    -89130, "zusarn::errors::kErrorDevAbsentOrUnavailable"};
inline constexpr ErrorCode kErrorInversionNotSupportedByHW{
    -89133, "zusarn::errors::kErrorInversionNotSupportedByHW"};
// A route that exists only when reservations are ignored and then cannot be
// reserved: for a missing inversion, and for anything else.
inline constexpr ErrorCode kInversionNotReservable{-89134, nullptr};
inline constexpr ErrorCode kRouteNotReservable{-89137, nullptr};
inline constexpr ErrorCode kErrorRouteNotSupportedByHW{
    -89136, "zusarn::errors::kErrorRouteNotSupportedByHW"};
// A multi-device search that ran out of candidates for the destination.
inline constexpr ErrorCode kDestinationExhausted{-89139, "errorToThrowWhenNoMoreSeeds"};
inline constexpr ErrorCode kErrorTrigLineNotFoundSingleDevRoute{
    -89140, "zusarn::errors::kErrorTrigLineNotFoundSingleDevRoute"};
inline constexpr ErrorCode kErrorSarnServiceNotAvailable{
    -89168, "zusarn::errors::kErrorSarnServiceNotAvailable"};

// The translator's.
inline constexpr ErrorCode kTextNotAscii{-52002, "err"};
inline constexpr ErrorCode kDescriptionFormatUnsupported{-52029, "(int32_t)lua_tointeger(L, -1)"};

// Constants written beside a code that the raiser takes from elsewhere: its
// caller, or the routing adaptor whose failure it reports.
inline constexpr const char* kErrorCodeToUse = "errorCodeToUse";
inline constexpr const char* kErrorToThrowWhenNoMoreSeeds = "errorToThrowWhenNoMoreSeeds";
inline constexpr const char* kRaStatusCode = "raStatus.code";
inline constexpr const char* kInputStatusCode = "inputStatus.code";

}  // namespace errors

// Payload members that raisers name.
namespace members {
inline constexpr const char* kErrorConstant = "error_constant";
// Each deliverable's free-form details.
inline constexpr const char* kZusarnDebug = "zusarn_debug";
inline constexpr const char* kZusarnapiDebug = "zusarnapi_debug";
inline constexpr const char* kMessage = "msg";
}  // namespace members

}  // namespace zuerr
