// nginx as a plain reverse proxy in front of one child, the way the benchmarks
// compare against it: no buffering either way, kept-alive connections to the
// child, every file in a directory of its own.

import fs from "node:fs";
import path from "node:path";

export function nginxBinary() {
  const binary = ["/usr/sbin/nginx", "/usr/bin/nginx"].find((file) => fs.existsSync(file));
  if (!binary) throw new Error("nginx is not installed (apt-get install nginx)");
  return binary;
}

// Writes dir/nginx.conf: one worker (or, with single, the one process that
// reads the configuration serving alone, as valgrind needs it) listening on
// port, keeping up to keepalive idle connections to the child on upstreamPort.
// Returns the arguments that start nginx on it.
export function writeNginxConfig({ dir, port, upstreamPort, keepalive, single = false }) {
  const temp = (name) => `${name}_temp_path ${path.join(dir, name)};`;
  fs.writeFileSync(
    path.join(dir, "nginx.conf"),
    `daemon off;
${single ? "master_process off;" : "worker_processes 1;"}
pid ${path.join(dir, "nginx.pid")};
error_log ${path.join(dir, "error.log")} warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_max_body_size 0;
  ${["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map(temp).join("\n  ")}
  upstream child {
    server 127.0.0.1:${upstreamPort};
    keepalive ${keepalive};
  }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://child;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 600s;
    }
  }
}
`,
  );
  return ["-p", dir, "-c", path.join(dir, "nginx.conf"), "-e", path.join(dir, "error.log")];
}
