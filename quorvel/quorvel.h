/*
 * quorvel.h - C interface of the Orvex print-server client library.
 *
 * Every function returns an int status, QUORVEL_OK (0) for success, and takes
 * a last reserved argument that callers pass as 0 (AUTH_getAuthIDEx: 1).
 *
 * Handles:
 *  - QuorvelConnection: opaque connection handle. OXRM_connect2 and
 *    INIT_connect hand one out; OXRM_connect fills the caller's 52-byte
 *    connection area instead, and the address of that area is the handle.
 *  - QuorvelSession: an 8-byte sub-session block owned by the caller and
 *    passed by address (auth, job, download, attribute, file, printer).
 *  A connection handle the library never handed out gives
 *  QUORVEL_INVALID_ARGUMENT; a disconnected one, and a block that is not an
 *  open sub-session of the call's family, give QUORVEL_NOT_CONNECTED.
 *
 * Memory: texts and arrays the library hands out are released with
 * quorvel_free; attribute lists with freeQuorvelAttributes. A name list from
 * LP_getLogicalPrinterNameList is one block: one quorvel_free releases it.
 *
 * The library reaches the server over TCP; a host text is "name",
 * "name:port", "a.b.c.d:port" or "[v6]:port". Without a port the library
 * uses QUORVEL_DEFAULT_PORT.
 */
#ifndef QUORVEL_QUORVEL_H
#define QUORVEL_QUORVEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORVEL_DEFAULT_PORT 9130

/* Statuses. 0, -2, -5, -15 and -100 are the ones callers act on. */
#define QUORVEL_OK 0
#define QUORVEL_FAILURE (-1)          /* the server refused the call, or a fault it reports */
#define QUORVEL_ACCESS_DENIED (-2)    /* wrong password, wrong key, or not allowed for this user */
#define QUORVEL_INVALID_ARGUMENT (-3) /* a missing pointer, a bad handle or an oversized value */
#define QUORVEL_NOT_CONNECTED (-4)    /* the connection or sub-session is not (or no longer) open */
#define QUORVEL_NO_SUCH_FILE (-5)     /* file transfer: the server has no such file */
#define QUORVEL_UNREACHABLE (-6)   /* no server answers at that host, or the connection was lost */
#define QUORVEL_NO_SUCH_QUEUE (-7) /* download: no logical printer of that name */
#define QUORVEL_PROTOCOL_MISMATCH (-8) /* the server speaks another protocol version */
#define QUORVEL_OUT_OF_MEMORY (-9)
#define QUORVEL_TIMEOUT (-10)      /* the server did not answer in time */
#define QUORVEL_NO_SUCH_KEY (-12)  /* dictionary or attribute has no such key */
#define QUORVEL_NO_SUCH_USER (-13) /* authentication: unknown user */
#define QUORVEL_NO_SUCH_JOB (-15)  /* the job does not exist (any more) */
#define QUORVEL_NOT_OFFERED (-16)  /* the server does not offer this call (an older server) */
#define QUORVEL_NO_USER_AUTHENTICATION (-100) /* the server does without user authentication */

#define QUORVEL_CONNECTION_AREA_SIZE 52
#define QUORVEL_JOB_ID_SIZE 128

/* JOBM_performAction actions */
#define QUORVEL_ACTION_PROCESS 1
#define QUORVEL_ACTION_DELETE 2

typedef void* QuorvelConnection;

typedef struct QuorvelSession {
    unsigned char opaque[8];
} QuorvelSession;

typedef struct QuorvelAttributes {
    int count;
    char** names;  /* count entries */
    char** values; /* count entries; an entry may be NULL */
} QuorvelAttributes;

/* Members 1 and 2 are the server and system name. */
typedef struct QuorvelServerInfo {
    char* serverName;
    char* systemName;
    char* serverVersion;
    char* hostName;
} QuorvelServerInfo;

/* Pointer member 6 is the device name. */
typedef struct QuorvelDeviceInfo {
    int deviceIndex;
    char* vendor;
    char* model;
    char* serialNumber;
    char* firmware;
    char* location;
    char* deviceName;
} QuorvelDeviceInfo;

/* quorvel_oxr */
int OXRM_connect(const char* host, int timeout, int mode, void* connectionArea, int reserved);
int OXRM_connect2(const char* host, const char* appName, const char* appUser, const char* appKey,
                  int timeout, int mode, QuorvelConnection* c, int reserved);
int OXRM_dictRead(QuorvelConnection c, const char* dictionary, const char* key, char** value,
                  int reserved);

/* INIT_ */
int INIT_connect(const char* host, const char* user, const char* password, const char* domain,
                 const char* locale, const char* transport, int timeout, int retries,
                 int sendTimeout, int receiveTimeout, int flags, QuorvelConnection* c,
                 int reserved);
int INIT_disconnect(QuorvelConnection c, int reserved);
int INIT_disconnectFromServer(QuorvelConnection c, int reserved);

/* AUTH_ */
int AUTH_getAuthIDEx(QuorvelConnection c, const char* user, const char* domain, int scope,
                     int flags, int32_t* authId, int32_t* authKind, int reserved);
int AUTH_verifyPasswordUTF8(QuorvelConnection c, int32_t authId, const char* password,
                            int reserved);
int AUTH_openSession(QuorvelConnection c, QuorvelSession* a, int reserved);
int AUTH_list(QuorvelSession* a, int32_t authId, int32_t authKind, const char* group, int listKind,
              int flags, int* count, int reserved);
int AUTH_closeSession(QuorvelSession* a, int reserved);

/* JOBM_ */
int JOBM_openSession(QuorvelConnection c, QuorvelSession* j, int reserved);
int JOBM_closeSession(QuorvelSession* j, int reserved);
int JOBM_getNumJobs(QuorvelSession* j, int* count, int reserved);
/* jobIds: *numJobs buffers of 64 bytes, filled with the job identifiers.
 * sets: receives an array of *numJobs attribute lists (an entry may be NULL);
 * release each with freeQuorvelAttributes and the array with quorvel_free.
 * numJobs: in, how many jobs the buffers hold; out, how many were returned. */
int JOBM_getJobListWithSelectedAttributes(QuorvelSession* j, int first, int maxJobs, char** jobIds,
                                          const QuorvelAttributes* selection,
                                          QuorvelAttributes*** sets, int* numJobs, int reserved);
int JOBM_getJobAttribute(QuorvelSession* j, const char* jobId, const char* name, char** value,
                         int reserved);
int JOBM_setJobAttribute(QuorvelSession* j, const char* jobId, const char* name, const char* value,
                         int reserved);
int JOBM_performAction(QuorvelSession* j, const char* const* jobIds, int count, int action,
                       int reserved);

/* DL_ */
int DL_openSession(QuorvelConnection c, const char* queue, const char* documentName,
                   const char* user, QuorvelSession* d, int reserved);
/* Sends without waiting for an answer; more than 65,536 bytes go in several blocks. */
int DL_writeBuffer(QuorvelSession* d, const void* bytes, int length, int reserved);
/* Waits until the server has taken every block written; its refusal (as the
   next DL_writeBuffer would report it) otherwise. */
int DL_flush(QuorvelSession* d, int reserved);
/* The bytes the server has acknowledged taking so far (0 when the call fails). */
int DL_getBytesAcknowledged(QuorvelSession* d, uint64_t* bytes, int reserved);
int DL_cancel(QuorvelSession* d, int reserved);
/* buffer: QUORVEL_JOB_ID_SIZE bytes; receives the job identifier, terminated. */
int DL_getJobID(QuorvelSession* d, char* buffer, int reserved);
int DL_closeSession(QuorvelSession* d, int reserved);

/* SERVER_, DEV_ */
int SERVER_getInfo(QuorvelConnection c, QuorvelServerInfo** info, int reserved);
int SERVER_freeInfo(QuorvelConnection c, QuorvelServerInfo* info, int reserved);
int SERVER_restart(QuorvelConnection c, int reserved);
int SERVER_reboot(QuorvelConnection c, int reserved);
int DEV_getInfo(QuorvelConnection c, int device, QuorvelDeviceInfo** dev, int reserved);
int DEV_freeInfo(QuorvelConnection c, QuorvelDeviceInfo* dev, int reserved);

/* ATTR_ */
int ATTR_openSession(QuorvelConnection c, QuorvelSession* t, int reserved);
int ATTR_getDefault(QuorvelSession* t, int scope, const char* name, char** value, int reserved);
int ATTR_closeSession(QuorvelSession* t, int reserved);

/* FT_ */
int FT_openSession(QuorvelConnection c, QuorvelSession* f, int reserved);
int FT_fileExists(QuorvelSession* f, const char* path, unsigned char* exists, int reserved);
int FT_getFileLength(QuorvelSession* f, const char* path, int* length, int reserved);
int FT_open(QuorvelSession* f, const char* path, int reserved);
/* length: in, the capacity of buffer; out, the bytes read (never more than the capacity). */
int FT_read(QuorvelSession* f, const char* path, char* buffer, int offset, int* length,
            int reserved);
int FT_close(QuorvelSession* f, const char* path, int reserved);
int FT_closeSession(QuorvelSession* f, int reserved);

/* LP_ */
int LP_openSession(QuorvelConnection c, QuorvelSession* l, int reserved);
int LP_enableHiddenLogicalPrinters(QuorvelSession* l, int reserved);
int LP_getNumLogicalPrinters(QuorvelSession* l, int* count, int reserved);
/* names: receives one block (array of *count texts); one quorvel_free releases it. */
int LP_getLogicalPrinterNameList(QuorvelSession* l, char*** names, int* count, int reserved);
int LP_closeSession(QuorvelSession* l, int reserved);

/* Why the calling thread's latest connect (OXRM_connect, OXRM_connect2,
 * INIT_connect) failed: *cause one of QUORVEL_CAUSE_*, NONE after a connect
 * that succeeded; *text (when text is not NULL) one sentence for a person,
 * released with quorvel_free, NULL for NONE. The TLS causes and TLS_FILES do
 * not go away by trying again. */
#define QUORVEL_CAUSE_NONE 0
#define QUORVEL_CAUSE_REFUSED 1        /* nobody listens at that address and port */
#define QUORVEL_CAUSE_TIMED_OUT 2      /* no answer within the connect deadline */
#define QUORVEL_CAUSE_NAME_NOT_FOUND 3 /* the host name does not resolve */
#define QUORVEL_CAUSE_TLS_VERIFY 4     /* tls://: the server's certificate does not verify */
#define QUORVEL_CAUSE_TLS_HOST_NAME 5  /* tls://: the certificate does not name the host */
#define QUORVEL_CAUSE_TLS_ON_PLAIN 6   /* tls:// given, the server speaks plain */
#define QUORVEL_CAUSE_PLAIN_ON_TLS 7   /* plain given, the server speaks TLS */
#define QUORVEL_CAUSE_TLS_FILES                                                            \
    8                       /* a file of ORVEX_CA_FILE, _CLIENT_CERT, _CLIENT_KEY unusable \
                             */
#define QUORVEL_CAUSE_TLS 9 /* another TLS failure, e.g. a refused client certificate */
#define QUORVEL_CAUSE_UNREACHABLE 10   /* no route, connection closed, anything else */
#define QUORVEL_CAUSE_PROTOCOL 11      /* the server speaks another protocol version */
#define QUORVEL_CAUSE_ACCESS_DENIED 12 /* the server refused the connect (application key) */
#define QUORVEL_CAUSE_INVALID_HOST 13  /* the host text is not one the library takes */
int quorvel_lastConnectCause(int* cause, char** text);

/* Memory and shutdown */
void quorvel_free(void* p);
void freeQuorvelAttributes(QuorvelAttributes* attributes);
/* Ends every connection the library still holds; once, at exit. */
void quorvel_unload(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_QUORVEL_H */
