// One interop row for the Node client basic-ftp: list (MLSD), download,
// resumed download, upload, resumed upload (APPE), a tree down and a
// directory up. Arguments: one JSON object (see test_matrix_node.py).
"use strict";
const fs = require("fs");
const path = require("path");
const a = JSON.parse(process.argv[2]);
const ftp = require(a.module);

async function main() {
    const client = new ftp.Client(30000);
    client.ftp.verbose = true;
    const secure = a.security === "clear" ? false : a.security === "implicit" ? "implicit" : true;
    await client.access({
        host: a.host, port: a.port, user: a.user, password: a.password, secure,
        // the certificate names localhost: its chain is verified, not its name
        secureOptions: { ca: fs.readFileSync(a.cert), checkServerIdentity: () => undefined },
    });
    const list = await client.list("/pub");
    const pack = list.find((e) => e.name === "pack.bin");
    console.log("PACK " + pack.size + " " + (pack.modifiedAt ? pack.modifiedAt.toISOString() : "none"));
    await client.downloadTo(path.join(a.local, "get.bin"), "/pub/pack.bin");
    const have = fs.statSync(a.part).size;
    await client.downloadTo(a.part, "/pub/pack.bin", have);
    await client.uploadFrom(a.src, a.remote + "/src.bin");
    const up = await client.size(a.remote + "/part.bin");
    await client.appendFrom(fs.createReadStream(a.src, { start: up }), a.remote + "/part.bin");
    await client.downloadToDir(a.down, "/pub/tree");
    await client.uploadFromDir(a.flat, a.remote + "/flat");
    client.close();
}

main().then(() => process.exit(0), (err) => {
    console.error("FAILED " + (err && err.stack || err));
    process.exit(1);
});
