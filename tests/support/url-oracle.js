// Reads URLs from the file named by the first argument, one per line as "u" and the UTF-8 bytes
// in hexadecimal, and prints for each one line: "fail", or "ok" and the href, host, hostname,
// port, pathname, search and hash, each as "=" and its UTF-8 bytes in hexadecimal.
'use strict';
const fs = require('fs');

const hex = (s) => '=' + Buffer.from(s, 'utf8').toString('hex');
const lines = fs.readFileSync(process.argv[2], 'latin1').split('\n');
const out = [];
for (const line of lines) {
  if (!line.startsWith('u')) continue;
  const input = Buffer.from(line.slice(1), 'hex').toString('utf8');
  let url;
  try {
    url = new URL(input);
  } catch (e) {
    out.push('fail');
    continue;
  }
  out.push(['ok', url.href, url.host, url.hostname, url.port, url.pathname, url.search, url.hash]
               .map((v, i) => (i === 0 ? v : hex(v)))
               .join(' '));
}
fs.writeSync(1, out.join('\n') + '\n');
