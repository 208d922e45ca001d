#!/usr/bin/python3
"""A loopback stand-in for the web search provider whose public search pages
answer as an RSS feed, over HTTPS with a certificate from the model hub's
throw-away CA (or plain HTTP when asked), on 127.0.0.1:

  GET /search?format=rss&q=QUERY        the web feed (route "web")
  GET /news/search?format=rss&q=QUERY   the news feed (route "news")

Point the web_search_provider setting (NIMBARI_WEB_SEARCH_PROVIDER) at <url>
and SSL_CERT_FILE at the CA.

  search_provider.py serve --fixtures DIR [--tls-dir DIR | --plain] [--port N]
                           [--port-file FILE] [--faults FILE] [--verbose]

Feeds, read anew on every request:

  DIR/<route>.xml    served as it is, whatever it holds
  DIR/<route>.json   {"items": [{"title", "link", "description", "pubDate", "source",
                     "date"}]}: each member present is written as that element of an RSS 2.0
                     item as given (no escaping: a test writes entities and CDATA itself);
                     "source" and "date" become News:Source and News:Date
  neither            an RSS feed without items

Fault rules (POST /_search/faults, or --faults FILE holding a list) match by
"route" (web, news), "path" (a substring of the percent-decoded target) and
"method"; "times" limits how often a rule fires. Actions: "status" with an
optional "body" (text) and "headers"; "delay_ms" (before answering); "hold"
(before answering, until POST /_search/release {"hold": name} releases it,
as the model hub holds).
Control: GET /_search/health, GET|POST|DELETE /_search/faults, GET|DELETE
/_search/requests (method, target, route, query "q", headers of every
request), POST /_search/release.
"""

import argparse
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model_hub import HubState, StandInHandler, add_serve_command, load_faults, run_server  # noqa: E402

ROUTES = {"/search": "web", "/news/search": "news"}
ELEMENTS = [("title", "title"), ("link", "link"), ("description", "description"), ("pubDate", "pubDate"),
            ("source", "News:Source"), ("date", "News:Date")]


def rss(items):
    parts = ['<?xml version="1.0" encoding="utf-8" ?>',
             '<rss version="2.0" xmlns:News="https://www.bing.com/news/search?q=&amp;format=rss"><channel>',
             "<title>stand-in results</title>"]
    for item in items:
        parts.append("<item>")
        for key, element in ELEMENTS:
            if key in item:
                parts.append("<%s>%s</%s>" % (element, item[key], element))
        parts.append("</item>")
    parts.append("</channel></rss>")
    return "".join(parts).encode()


class Handler(StandInHandler):
    server_version = "nimbarid-test-search-provider"
    log_name = "search_provider"

    def handle_any(self):
        self.body_in = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        split = urllib.parse.urlsplit(self.path)
        segments = [urllib.parse.unquote(s) for s in split.path.split("/")[1:]]
        if segments[:1] == ["_search"]:
            return self.control(segments[1:])
        route = ROUTES.get(split.path)
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        request = {"method": self.command, "target": urllib.parse.unquote(self.path), "raw_target": self.path,
                   "route": route, "q": query.get("q", [None])[0], "format": query.get("format", [None])[0],
                   "headers": dict(self.headers.items())}
        self.server.state.log(request)
        fault = self.server.state.take_fault(request, False) or {}
        if "delay_ms" in fault:
            time.sleep(fault["delay_ms"] / 1000.0)
        if "hold" in fault:
            self.server.state.hold(fault["hold"])
        if "status" in fault:
            headers = {"Content-Type": "text/html; charset=utf-8"}
            headers.update(fault.get("headers", {}))
            return self.send_raw(fault["status"], fault.get("body", "").encode(), headers)
        if route is None:
            return self.send_raw(404, b"not found", {"Content-Type": "text/plain"})
        self.send_raw(200, self.feed(route), {"Content-Type": "application/rss+xml; charset=utf-8"})

    def feed(self, route):
        base = os.path.join(self.server.state.fixtures, route)
        if os.path.isfile(base + ".xml"):
            with open(base + ".xml", "rb") as f:
                return f.read()
        items = []
        if os.path.isfile(base + ".json"):
            with open(base + ".json") as f:
                items = json.load(f).get("items", [])
        return rss(items)


def main():
    parser = argparse.ArgumentParser(description="Loopback stand-in for the web search provider's RSS feeds.")
    commands = parser.add_subparsers(dest="command", required=True)
    add_serve_command(commands, "the feed directory (DIR/web.json, DIR/news.xml ...)")
    args = parser.parse_args()
    run_server(args, Handler, HubState(os.path.abspath(args.fixtures), load_faults(args)))


if __name__ == "__main__":
    main()
