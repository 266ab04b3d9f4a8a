// What a client reads about the server: the dictionary, server and device
// information, attributes, files and logical printers.
#include <algorithm>

#include "orvexd/service.h"
#include "orvexd/service_serve.h"

namespace orvexd {
using nlohmann::json;

namespace {

// DEV_getInfo knows one device.
constexpr int32_t kOnlyDevice = 0;

}  // namespace

// Looks the key up in two levels, first the dictionary and then the key inside it. A miss at
// either level gives kNoSuchKey. Both strings are passed in ServeConnection's list, and the status
// always travels in the reply while the gRPC status is OK.
grpc::Status Service::OxrmDictRead(grpc::ServerContext* ctx, const pb::DictReadRequest* req,
                                   pb::TextReply* rep) {
    const CallScope scope(ctx);
    json args = {{"dictionary", req->dictionary()}, {"key", req->key()}};
    StatusCode status = ServeConnection("OXRM_dictRead", args, req->token(),
                                        {&req->dictionary(), &req->key()}, [&](Connection&, json&) {
                                            auto d = profile_.dictionary.find(req->dictionary());
                                            if (d == profile_.dictionary.end()) {
                                                return StatusCode::kNoSuchKey;
                                            }
                                            auto k = d->second.find(req->key());
                                            if (k == d->second.end()) {
                                                return StatusCode::kNoSuchKey;
                                            }
                                            rep->set_has_value(true);
                                            rep->set_value(k->second);
                                            return StatusCode::kOk;
                                        });
    rep->set_status(ToWire(status));
    // The value is cleared for any status but kOk, so has_value is true only alongside kOk.
    if (status != StatusCode::kOk) {
        rep->clear_value();
        rep->set_has_value(false);
    }
    return grpc::Status::OK;
}

// Server and device ---------------------------------------------------------------

grpc::Status Service::ServerGetInfo(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                    pb::ServerInfoReply* rep) {
    const CallScope scope(ctx);
    // There are no arguments and no strings to check. The four names come straight from the
    // profile.
    StatusCode status = ServeConnection("SERVER_getInfo", json::object(), req->token(), {},
                                        [&](Connection&, json&) {
                                            rep->set_server_name(profile_.serverName);
                                            rep->set_system_name(profile_.systemName);
                                            rep->set_server_version(profile_.serverVersion);
                                            rep->set_host_name(profile_.hostName);
                                            return StatusCode::kOk;
                                        });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::DevGetInfo(grpc::ServerContext* ctx, const pb::DeviceInfoRequest* req,
                                 pb::DeviceInfoReply* rep) {
    const CallScope scope(ctx);
    json args = {{"device", req->device()}};
    StatusCode status =
        ServeConnection("DEV_getInfo", args, req->token(), {}, [&](Connection&, json&) {
            // Only index kOnlyDevice is answered; any other index is an invalid argument.
            if (req->device() != kOnlyDevice) {
                return StatusCode::kInvalidArgument;
            }
            rep->set_device_index(kOnlyDevice);
            rep->set_vendor("Orvex");
            // Model and device name both come from profile_.deviceName. The firmware repeats the
            // server version, and the serial number and location are always empty.
            rep->set_model(profile_.deviceName);
            rep->set_serial_number("");
            rep->set_firmware(profile_.serverVersion);
            rep->set_location("");
            rep->set_device_name(profile_.deviceName);
            return StatusCode::kOk;
        });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

// Attributes ----------------------------------------------------------------------

grpc::Status Service::AttrOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                      pb::SubSessionReply* rep) {
    const CallScope scope(ctx);
    // Opening and closing are shared with file transfer and logical printers; only the call name
    // and Kind differ.
    ServeOpenSubSession("ATTR_openSession", *req, Kind::Attr, rep);
    return grpc::Status::OK;
}

grpc::Status Service::AttrGetDefault(grpc::ServerContext* ctx, const pb::AttrGetRequest* req,
                                     pb::TextReply* rep) {
    const CallScope scope(ctx);
    // The scope is logged with the call but plays no part in the result. Only the name is looked
    // up, in profile_.attributes, and only the name goes into the strings list.
    json args = {{"name", req->name()}, {"scope", req->scope()}};
    StatusCode status = ServeSession("ATTR_getDefault", args, req->session(), Kind::Attr,
                                     {&req->name()}, [&](SubSession&, Connection&, json&) {
                                         auto it = profile_.attributes.find(req->name());
                                         if (it == profile_.attributes.end()) {
                                             return StatusCode::kNoSuchKey;
                                         }
                                         rep->set_has_value(true);
                                         rep->set_value(it->second);
                                         return StatusCode::kOk;
                                     });
    rep->set_status(ToWire(status));
    // As in OxrmDictRead, a status other than kOk leaves no value in the reply.
    if (status != StatusCode::kOk) {
        rep->clear_value();
        rep->set_has_value(false);
    }
    return grpc::Status::OK;
}

grpc::Status Service::AttrCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                       pb::Status* rep) {
    const CallScope scope(ctx);
    ServeCloseSubSession("ATTR_closeSession", *req, Kind::Attr, rep);
    return grpc::Status::OK;
}

// File transfer ---------------------------------------------------------------------

grpc::Status Service::FtOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                    pb::SubSessionReply* rep) {
    const CallScope scope(ctx);
    ServeOpenSubSession("FT_openSession", *req, Kind::Ft, rep);
    return grpc::Status::OK;
}

grpc::Status Service::FtFileExists(grpc::ServerContext* ctx, const pb::FilePathRequest* req,
                                   pb::FileExistsReply* rep) {
    const CallScope scope(ctx);
    json args = {{"path", req->path()}};
    StatusCode status = ServeSession("FT_fileExists", args, req->session(), Kind::Ft,
                                     {&req->path()}, [&](SubSession&, Connection&, json& out) {
                                         int64_t length = 0;
                                         // Only kInvalidArgument from Length fails the call. Any
                                         // other status means the file does not exist, and the
                                         // call itself still returns kOk. The length found is not
                                         // used.
                                         StatusCode found = files_.Length(req->path(), &length);
                                         if (found == StatusCode::kInvalidArgument) {
                                             return found;
                                         }
                                         rep->set_exists(found == StatusCode::kOk);
                                         out["exists"] = rep->exists();
                                         return StatusCode::kOk;
                                     });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::FtGetFileLength(grpc::ServerContext* ctx, const pb::FilePathRequest* req,
                                      pb::FileLengthReply* rep) {
    const CallScope scope(ctx);
    json args = {{"path", req->path()}};
    StatusCode status = ServeSession("FT_getFileLength", args, req->session(), Kind::Ft,
                                     {&req->path()}, [&](SubSession&, Connection&, json& out) {
                                         int64_t length = 0;
                                         StatusCode found = files_.Length(req->path(), &length);
                                         // The lookup's status is the call's status. The length is
                                         // set and logged only when that status is kOk.
                                         if (found == StatusCode::kOk) {
                                             rep->set_length(length);
                                             out["length"] = length;
                                         }
                                         return found;
                                     });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::FtOpen(grpc::ServerContext* ctx, const pb::FilePathRequest* req,
                             pb::Status* rep) {
    const CallScope scope(ctx);
    json args = {{"path", req->path()}};
    StatusCode status = ServeSession("FT_open", args, req->session(), Kind::Ft, {&req->path()},
                                     [&](SubSession&, Connection&, json&) {
                                         int64_t length = 0;
                                         // Opening only checks that the path's length can be
                                         // taken, and returns that status. Nothing is kept for a
                                         // later read.
                                         return files_.Length(req->path(), &length);
                                     });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::FtRead(grpc::ServerContext* ctx, const pb::FileReadRequest* req,
                             pb::FileReadReply* rep) {
    const CallScope scope(ctx);
    json args = {
        {"path", req->path()}, {"offset", req->offset()}, {"maxLength", req->max_length()}};
    StatusCode status = ServeSession(
        "FT_read", args, req->session(), Kind::Ft, {&req->path()},
        [&](SubSession&, Connection&, json& out) {
            // A negative offset or length is refused before the cast to size_t, which would turn a
            // negative value into a huge count.
            if (req->max_length() < 0 || req->offset() < 0) {
                return StatusCode::kInvalidArgument;
            }
            // The read is capped at kMaxReadBytes whatever the client asks for, so a larger
            // request returns at most that many bytes.
            size_t max = std::min<size_t>(size_t(req->max_length()), kMaxReadBytes);
            StatusCode read = files_.Read(req->path(), req->offset(), max, rep->mutable_data());
            // The byte count is logged even when the read failed.
            out["bytes"] = rep->data().size();
            return read;
        });
    rep->set_status(ToWire(status));
    // Data is cleared on failure, so only a kOk reply carries bytes.
    if (status != StatusCode::kOk) {
        rep->clear_data();
    }
    return grpc::Status::OK;
}

grpc::Status Service::FtClose(grpc::ServerContext* ctx, const pb::FilePathRequest* req,
                              pb::Status* rep) {
    const CallScope scope(ctx);
    json args = {{"path", req->path()}};
    StatusCode status = ServeSession(
        "FT_close", args, req->session(), Kind::Ft, {&req->path()},
        [&](SubSession&, Connection&, json&) {
            // The call succeeds when files_.Map yields a true value for the path; otherwise the
            // path is an invalid argument.
            return files_.Map(req->path()) ? StatusCode::kOk : StatusCode::kInvalidArgument;
        });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::FtCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                     pb::Status* rep) {
    const CallScope scope(ctx);
    ServeCloseSubSession("FT_closeSession", *req, Kind::Ft, rep);
    return grpc::Status::OK;
}

// Logical printers --------------------------------------------------------------------

grpc::Status Service::LpOpenSession(grpc::ServerContext* ctx, const pb::ConnectionRef* req,
                                    pb::SubSessionReply* rep) {
    const CallScope scope(ctx);
    ServeOpenSubSession("LP_openSession", *req, Kind::Lp, rep);
    return grpc::Status::OK;
}

grpc::Status Service::LpEnableHiddenLogicalPrinters(grpc::ServerContext* ctx,
                                                    const pb::SubSessionRef* req, pb::Status* rep) {
    const CallScope scope(ctx);
    StatusCode status = ServeSession("LP_enableHiddenLogicalPrinters", json::object(), *req,
                                     Kind::Lp, {}, [&](SubSession& s, Connection&, json&) {
                                         // The flag lives on this sub-session only. From now on,
                                         // hidden printers appear in this session's count and
                                         // list, and not in other sessions unless they set it too.
                                         s.hidden = true;
                                         return StatusCode::kOk;
                                     });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::LpGetNumLogicalPrinters(grpc::ServerContext* ctx,
                                              const pb::SubSessionRef* req, pb::CountReply* rep) {
    const CallScope scope(ctx);
    StatusCode status = ServeSession("LP_getNumLogicalPrinters", json::object(), *req, Kind::Lp, {},
                                     [&](SubSession& s, Connection&, json& out) {
                                         int n = 0;
                                         for (const auto& lp : profile_.logicalPrinters) {
                                             // A printer counts when it is not hidden, or when
                                             // this session has enabled hidden ones. The name list
                                             // uses the same rule, so the count and the list
                                             // agree.
                                             n += (!lp.hidden || s.hidden) ? 1 : 0;
                                         }
                                         rep->set_count(n);
                                         out["count"] = n;
                                         return StatusCode::kOk;
                                     });
    rep->set_status(ToWire(status));
    return grpc::Status::OK;
}

grpc::Status Service::LpGetLogicalPrinterNameList(grpc::ServerContext* ctx,
                                                  const pb::SubSessionRef* req,
                                                  pb::PrinterNamesReply* rep) {
    const CallScope scope(ctx);
    StatusCode status = ServeSession("LP_getLogicalPrinterNameList", json::object(), *req, Kind::Lp,
                                     {}, [&](SubSession& s, Connection&, json& out) {
                                         json names = json::array();
                                         // Names keep the profile's order, and the same names are
                                         // logged as an array.
                                         for (const auto& lp : profile_.logicalPrinters) {
                                             if (lp.hidden && !s.hidden) {
                                                 continue;
                                             }
                                             rep->add_names(lp.name);
                                             names.push_back(lp.name);
                                         }
                                         out["names"] = names;
                                         return StatusCode::kOk;
                                     });
    rep->set_status(ToWire(status));
    // Names are cleared on failure, so a failed reply lists nothing.
    if (status != StatusCode::kOk) {
        rep->clear_names();
    }
    return grpc::Status::OK;
}

grpc::Status Service::LpCloseSession(grpc::ServerContext* ctx, const pb::SubSessionRef* req,
                                     pb::Status* rep) {
    const CallScope scope(ctx);
    ServeCloseSubSession("LP_closeSession", *req, Kind::Lp, rep);
    return grpc::Status::OK;
}

}  // namespace orvexd
