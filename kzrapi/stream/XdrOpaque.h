// kz_xdr_opaque: xdr_opaque's wire form (the bytes, then zero bytes up to a multiple of four) without the
// library's one static buffer for the padding it reads, which every thread decoding at the same time
// writes (a data race). TRUE when the bytes and the padding went through.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

bool_t kz_xdr_opaque(XDR* xdrs, char* data, u_int length);
