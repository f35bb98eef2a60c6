#pragma once
// The envelope type words, one name each, shared by the client and the Vuruz so a typo is a
// compile error instead of a message nobody handles.
#include <string_view>

namespace velto::protocol::types {

// Client to server (and relayed to the recipient where it has one).
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kRegister = "register";
inline constexpr std::string_view kVerifyEmail = "verify_email";
inline constexpr std::string_view kPresence = "presence";
inline constexpr std::string_view kStatusUpdate = "status_update";
inline constexpr std::string_view kSearch = "search";
inline constexpr std::string_view kKeyRequest = "key_request";
inline constexpr std::string_view kMsg = "msg";
inline constexpr std::string_view kTyping = "typing";
inline constexpr std::string_view kFriendRequest = "friend_request";
inline constexpr std::string_view kFriendAccept = "friend_accept";
inline constexpr std::string_view kFriendReject = "friend_reject";
inline constexpr std::string_view kConvoCreate = "convo_create";
inline constexpr std::string_view kCallOffer = "call_offer";
inline constexpr std::string_view kCallAnswer = "call_answer";
// A fresh connection offered for a call in progress (its path was lost); answered with
// "call_answer", never rung. A client that does not know it ignores it.
inline constexpr std::string_view kCallRestart = "call_restart";
inline constexpr std::string_view kIceCandidate = "ice_candidate";
inline constexpr std::string_view kCallEnd = "call_end";
inline constexpr std::string_view kCallReject = "call_reject";
inline constexpr std::string_view kPstnCall = "pstn_call";
// Between friends only, relayed with its sealed body: the sender's mesh node and rendezvous
// secret. Never queued; sent again at every sign-in.
inline constexpr std::string_view kMeshCard = "mesh_card";
// Server only, never relayed: the client holds the queued "msg" or "convo_msg" its `id` names,
// so the server may forget it. Sent only after an "auth" whose `status` is kAuthAcks.
inline constexpr std::string_view kMsgAck = "msg_ack";
// The "auth" `status` of a client that acknowledges what the offline queue hands it.
inline constexpr std::string_view kAuthAcks = "acks";

// Server to client.
inline constexpr std::string_view kAuthResult = "auth_result";
inline constexpr std::string_view kRegisterResult = "register_result";
inline constexpr std::string_view kKicked = "kicked";
inline constexpr std::string_view kFriendStatus = "friend_status";
inline constexpr std::string_view kProfileUpdate = "profile_update";
inline constexpr std::string_view kSearchResults = "search_results";
inline constexpr std::string_view kFriendAccepted = "friend_accepted";
inline constexpr std::string_view kFriendRemoved = "friend_removed";
inline constexpr std::string_view kPendingRequests = "pending_requests";
inline constexpr std::string_view kConvoCreated = "convo_created";
inline constexpr std::string_view kConvoInfo = "convo_info";
inline constexpr std::string_view kConvoMsg = "convo_msg";
inline constexpr std::string_view kConvoLeft = "convo_left";
// Begins with the whole of kMsg, so types have to be compared in full and not by prefix.
inline constexpr std::string_view kMsgStatus = "msg_status";
inline constexpr std::string_view kReadReceipt = "read_receipt";
inline constexpr std::string_view kCallError = "call_error";
// Written as one word, without the underscore that the other compound words have.
inline constexpr std::string_view kKeepAlive = "keepalive";

}  // namespace velto::protocol::types
