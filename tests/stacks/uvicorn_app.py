"""An OpenAI-style streaming engine on FastAPI and uvicorn, the HTTP stack most
open engines put in front of their schedulers.

Run with Debian's interpreter (python3-fastapi, python3-uvicorn):

    /usr/bin/python3 tests/stacks/uvicorn_app.py [--port 0] [--mode MODE] [--gap-ms MS]
                                                 [--reasoning-pieces N] [--error-after N]
                                                 [--reasoning-field reasoning_content|reasoning]
                                                 [--nagle]

It prints "listening on http://127.0.0.1:PORT" once it accepts, answers
/v1/models, /v1/completions and /v1/chat/completions (stream or not) with
exactly max_tokens output pieces one `--gap-ms` apart, then a usage event and
[DONE]. uvicorn ends every streamed message with the chunked terminator in a
write of its own, as it does in front of real engines.

Modes:
  text       plain answer pieces (delta.content / text)
  reasoning  (chat) the first --reasoning-pieces of the max_tokens pieces in
             delta.<reasoning-field>, then the answer; the usage counts both
  tools      (chat) the answer as tool-call deltas (delta.tool_calls: a name, then
             argument fragments)
  error      after --error-after pieces an in-stream error event
             {"error":{"message":"CUDA out of memory ..."}} and then [DONE]

GET /stats answers {"connections": N, "requests": M}: the connections accepted
(not counting those of the /stats queries), and the completions served. The process
ends by itself when its standard input closes, or after --lifetime-s seconds.
"""

import argparse
import asyncio
import json
import os
import socket
import sys
import threading
import time

from fastapi import FastAPI, Request
from fastapi.responses import JSONResponse, StreamingResponse
import uvicorn

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--mode", choices=["text", "reasoning", "tools", "error"], default="text")
parser.add_argument("--gap-ms", type=float, default=2.0)
parser.add_argument("--reasoning-pieces", type=int, default=4)
parser.add_argument("--reasoning-field", default="reasoning_content")
parser.add_argument("--error-after", type=int, default=3)
parser.add_argument("--model", default="sim-model")
parser.add_argument("--max-model-len", type=int, default=8192)
parser.add_argument("--lifetime-s", type=float, default=600.0)
parser.add_argument("--nagle", action="store_true",
                    help="leave Nagle's algorithm on, as uvicorn on Debian's plain asyncio loop does")
args = parser.parse_args()

app = FastAPI()
accepted = 0  # connections, the /stats queries' own included
stats_queries = 0
served = 0
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"]


def word(i):
    return " " + WORDS[i % len(WORDS)]


@app.get("/v1/models")
async def models():
    return {"object": "list", "data": [{"id": args.model, "object": "model", "owned_by": "stacks",
                                        "max_model_len": args.max_model_len}]}


@app.get("/stats")
async def stats():
    global stats_queries
    stats_queries += 1
    return {"connections": accepted - stats_queries, "requests": served}


def prompt_tokens(body, chat):
    if chat:
        text = "".join(str(m.get("content", "")) for m in body.get("messages", []))
    else:
        text = str(body.get("prompt", ""))
    return max(1, len(text) // 4)


def event(obj):
    return "data: " + json.dumps(obj, separators=(",", ":")) + "\n\n"


def chunk(rid, chat, delta, finish=None):
    if chat:
        return {"id": rid, "object": "chat.completion.chunk", "model": args.model,
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    return {"id": rid, "object": "text_completion", "model": args.model,
            "choices": [{"index": 0, "text": delta.get("content", ""), "finish_reason": finish}]}


async def pieces(rid, chat, max_tokens, ptoks):
    gap = args.gap_ms / 1000.0
    # Reasoning pieces are output tokens too: they count against max_tokens.
    reasoning = min(args.reasoning_pieces, max_tokens) if args.mode == "reasoning" and chat else 0
    total = max_tokens
    for i in range(total):
        if i > 0 and gap > 0:
            await asyncio.sleep(gap)
        if args.mode == "error" and i == args.error_after:
            yield event({"error": {"message": "CUDA out of memory. Tried to allocate 2.00 GiB",
                                   "type": "InternalServerError", "code": 500}})
            yield "data: [DONE]\n\n"
            return
        finish = "length" if i == total - 1 else None
        if i < reasoning:
            delta = {args.reasoning_field: word(i)}
        elif args.mode == "tools" and chat:
            k = i - reasoning
            call = {"index": 0}
            if k == 0:
                call.update({"id": "call_0", "type": "function", "function": {"name": "get_weather", "arguments": ""}})
            else:
                call["function"] = {"arguments": '{"c":' if k == 1 else word(k).strip()}
            delta = {"tool_calls": [call]}
        else:
            delta = {"content": word(i)}
        yield event(chunk(rid, chat, delta, finish))
    yield event({"id": rid, "object": "chat.completion.chunk" if chat else "text_completion", "choices": [],
                 "usage": {"prompt_tokens": ptoks, "completion_tokens": total, "total_tokens": ptoks + total}})
    yield "data: [DONE]\n\n"


async def complete(request: Request, chat: bool):
    global served
    body = await request.json()
    served += 1
    rid = "cmpl-%d" % served
    max_tokens = int(body.get("max_tokens") or 16)
    ptoks = prompt_tokens(body, chat)
    if body.get("stream"):
        return StreamingResponse(pieces(rid, chat, max_tokens, ptoks), media_type="text/event-stream")
    text = "".join(word(i) for i in range(max_tokens))
    choice = {"index": 0, "finish_reason": "length"}
    if chat:
        choice["message"] = {"role": "assistant", "content": text}
    else:
        choice["text"] = text
    return JSONResponse({"id": rid, "object": "chat.completion" if chat else "text_completion", "model": args.model,
                         "choices": [choice], "usage": {"prompt_tokens": ptoks, "completion_tokens": max_tokens,
                                                        "total_tokens": ptoks + max_tokens}})


@app.post("/v1/completions")
async def completions(request: Request):
    return await complete(request, False)


@app.post("/v1/chat/completions")
async def chat_completions(request: Request):
    return await complete(request, True)


def watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except Exception:
        pass
    os._exit(0)


def http_protocol():
    """uvicorn's h11 protocol, with TCP_NODELAY on each connection unless --nagle.

    In production uvicorn runs on uvloop, which sets TCP_NODELAY on every
    accepted connection. Debian has no uvloop, and Python 3.11's asyncio does
    not set it on accepted sockets: each small write then waits for the ACK of
    the one before, and a client that delays its ACKs (every client, on a
    connection past its first exchange) sees a stream's pieces held ~40 ms and
    sent together.
    """
    from uvicorn.protocols.http.h11_impl import H11Protocol

    class Counted(H11Protocol):
        def connection_made(self, transport):
            global accepted
            accepted += 1
            sock = transport.get_extra_info("socket")
            if sock is not None and not args.nagle:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            super().connection_made(transport)

    return Counted


def main():
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    sock.listen(1024)
    port = sock.getsockname()[1]
    threading.Thread(target=watch_stdin, daemon=True).start()
    timer = threading.Timer(args.lifetime_s, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    config = uvicorn.Config(app, log_level="error", access_log=False, http=http_protocol(), loop="asyncio",
                            timeout_keep_alive=30)
    server = uvicorn.Server(config)
    shown = "[%s]" % args.host if family == socket.AF_INET6 else args.host
    print("listening on http://%s:%d" % (shown, port), flush=True)
    server.run(sockets=[sock])


if __name__ == "__main__":
    main()
