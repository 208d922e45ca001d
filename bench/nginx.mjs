// nginx as a plain reverse proxy in front of one child, the way the benchmarks
// compare against it: no buffering either way (unless asked), kept-alive
// connections to the child, every file in a directory of its own.

import fs from "node:fs";
import path from "node:path";

export function nginxBinary() {
  const binary = ["/usr/sbin/nginx", "/usr/bin/nginx"].find((file) => fs.existsSync(file));
  if (!binary) throw new Error("nginx is not installed (apt-get install nginx)");
  return binary;
}

// Writes dir/nginx.conf: `workers` worker processes ("auto": one per CPU; or,
// with single, the one process that reads the configuration serving alone, as
// valgrind needs it) listening on
// port, keeping up to keepalive idle connections to the child on upstreamPort,
// holding up to connections connections (clients' and the child's together).
// With buffering, nginx reads a request's whole body before it forwards it,
// and reads the child's answer ahead of the client, as its defaults do. With
// page (a file), nginx serves that file itself at /bench-page. With accessLog,
// each request is logged to dir/access.log in nginx's default format, one
// write a request, as nginx is deployed by default; else nothing is.
// Returns the arguments that start nginx on it.
export function writeNginxConfig({
  dir,
  port,
  upstreamPort,
  keepalive,
  single = false,
  workers = 1,
  connections = 4096,
  buffering = false,
  page,
  accessLog = false,
}) {
  const temp = (name) => `${name}_temp_path ${path.join(dir, name)};`;
  fs.writeFileSync(
    path.join(dir, "nginx.conf"),
    `daemon off;
${single ? "master_process off;" : `worker_processes ${workers};`}
${connections > 4096 ? `worker_rlimit_nofile ${connections + 64};\n` : ""}pid ${path.join(dir, "nginx.pid")};
error_log ${path.join(dir, "error.log")} warn;
events { worker_connections ${connections}; }
http {
  access_log ${accessLog ? path.join(dir, "access.log") : "off"};
  client_max_body_size 0;
  ${["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map(temp).join("\n  ")}
  upstream child {
    server 127.0.0.1:${upstreamPort};
    keepalive ${keepalive};
  }
  server {
    listen 127.0.0.1:${port};
${page ? `    location = /bench-page { alias ${page}; default_type text/html; }\n` : ""}    location / {
      proxy_pass http://child;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
${buffering ? "" : "      proxy_buffering off;\n      proxy_request_buffering off;\n"}      proxy_read_timeout 600s;
    }
  }
}
`,
  );
  return ["-p", dir, "-c", path.join(dir, "nginx.conf"), "-e", path.join(dir, "error.log")];
}
