// The configuration dumps behind kern.geom.confxml, confdot and conftxt,
// written in the event thread so that the topology holds still.

#include "geom/geom_ctl.h"
#include "geom/geom_int.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Renders the mesh of classes, geoms, providers and consumers as text in three forms. A sysctl
// read creates a growing string buffer, has the event thread fill it and copies the result out.
// The dot and XML forms go down from class to geom to its consumers and providers, using object
// addresses as names and cross references. The text form starts at the DISK class instead and
// climbs from each provider to the geoms consuming it. The event functions finish the buffer, so
// nothing can be appended after them.
static void g_confdot_consumer(struct sbuf *sb, struct g_consumer *cp)
{
	sbuf_printf(sb, "z%p [label=\"r%dw%de%d\"];\n", cp, cp->rcount, cp->wcount, cp->ecount);
	if (cp->provider)
		sbuf_printf(sb, "z%p -> z%p;\n", cp, cp->provider);
}

static void g_confdot_provider(struct sbuf *sb, struct g_provider *pp)
{
	sbuf_printf(sb, "z%p [shape=hexagon,label=\"%s\\nr%dw%de%d\\nerr#%d\"];\n", pp,
		    pp->name, pp->rcount, pp->wcount, pp->ecount, pp->error);
}

static void g_confdot_geom(struct sbuf *sb, struct g_geom *gp)
{
	sbuf_printf(sb, "z%p [shape=box,label=\"%s\\n%s\\nr#%d\"];\n", gp, gp->class_->name,
		    gp->name, gp->rank);
	struct g_consumer *cp;
	// Arrows run from geom to consumer, consumer to provider and provider to its owning geom, so a
	// DEV box leads by these steps to the disk beneath it.
	LIST_FOREACH(cp, &gp->consumer, consumer) {
		g_confdot_consumer(sb, cp);
		sbuf_printf(sb, "z%p -> z%p;\n", gp, cp);
	}
	struct g_provider *pp;
	LIST_FOREACH(pp, &gp->provider, provider) {
		g_confdot_provider(sb, pp);
		sbuf_printf(sb, "z%p -> z%p;\n", pp, gp);
	}
}

extern "C" void g_confdot(void *p, int)
{
	auto *sb = (struct sbuf *)p;
	g_topology_assert();
	sbuf_printf(sb, "digraph geom {\n");
	struct g_class *mp;
	LIST_FOREACH(mp, &g_classes, class_) {
		struct g_geom *gp;
		LIST_FOREACH(gp, &mp->geom, geom)
			g_confdot_geom(sb, gp);
	}
	sbuf_printf(sb, "};\n");
	sbuf_finish(sb);
}

static void g_conftxt_geom(struct sbuf *sb, struct g_geom *gp, int level)
{
	// Stopping at a withering geom also leaves out whatever is stacked on it.
	if (gp->flags & G_GEOM_WITHER)
		return;
	struct g_provider *pp;
	// Lines come from providers, so a geom without one, such as a DEV geom, prints nothing. For
	// disk ad0 with a slice ad0s1 on top, the lines carry level 0 and then level 1.
	LIST_FOREACH(pp, &gp->provider, provider) {
		sbuf_printf(sb, "%d %s %s %ju %u", level, gp->class_->name, pp->name,
			    (uintmax_t)pp->mediasize, pp->sectorsize);
		// A null indent asks dumpconf for fields on the current line instead of XML;
		// g_disk_dumpconf adds " hd 16 sc 63" for 16 heads and 63 sectors.
		if (gp->dumpconf != nullptr)
			gp->dumpconf(sb, nullptr, gp, nullptr, pp);
		sbuf_printf(sb, "\n");
		struct g_consumer *cp;
		LIST_FOREACH(cp, &pp->consumers, consumers)
			g_conftxt_geom(sb, cp->geom, level + 1);
	}
}

static void g_conftxt_class(struct sbuf *sb, struct g_class *mp)
{
	struct g_geom *gp;
	LIST_FOREACH(gp, &mp->geom, geom)
		g_conftxt_geom(sb, gp, 0);
}

extern "C" void g_conftxt(void *p, int)
{
	auto *sb = (struct sbuf *)p;
	g_topology_assert();
	struct g_class *mp;
	// If no class matches, LIST_FOREACH leaves mp null and the result is an empty, finished
	// string.
	LIST_FOREACH(mp, &g_classes, class_)
		if (strcmp(mp->name, "DISK") == 0)
			break;
	if (mp != nullptr)
		g_conftxt_class(sb, mp);
	sbuf_finish(sb);
}

static void g_conf_consumer(struct sbuf *sb, struct g_consumer *cp)
{
	sbuf_printf(sb, "\t<consumer id=\"%p\">\n", cp);
	sbuf_printf(sb, "\t  <geom ref=\"%p\"/>\n", cp->geom);
	if (cp->provider != nullptr)
		sbuf_printf(sb, "\t  <provider ref=\"%p\"/>\n", cp->provider);
	sbuf_printf(sb, "\t  <mode>r%dw%de%d</mode>\n", cp->rcount, cp->wcount, cp->ecount);
	// A withering geom may have lost its private data, as when g_disk_destroy clears softc and
	// frees the record, so dumpconf is not called for it.
	if (!(cp->geom->flags & G_GEOM_WITHER) && cp->geom->dumpconf != nullptr) {
		sbuf_printf(sb, "\t  <config>\n");
		// Which of the last two arguments is set tells dumpconf what is described: a consumer
		// here, a provider in g_conf_provider, the geom itself when both are null.
		cp->geom->dumpconf(sb, "\t    ", cp->geom, cp, nullptr);
		sbuf_printf(sb, "\t  </config>\n");
	}
	sbuf_printf(sb, "\t</consumer>\n");
}

static void g_conf_provider(struct sbuf *sb, struct g_provider *pp)
{
	sbuf_printf(sb, "\t<provider id=\"%p\">\n", pp);
	sbuf_printf(sb, "\t  <geom ref=\"%p\"/>\n", pp->geom);
	sbuf_printf(sb, "\t  <mode>r%dw%de%d</mode>\n", pp->rcount, pp->wcount, pp->ecount);
	sbuf_printf(sb, "\t  <name>%s</name>\n", pp->name);
	sbuf_printf(sb, "\t  <mediasize>%jd</mediasize>\n", (intmax_t)pp->mediasize);
	sbuf_printf(sb, "\t  <sectorsize>%u</sectorsize>\n", pp->sectorsize);
	if (!(pp->geom->flags & G_GEOM_WITHER) && pp->geom->dumpconf != nullptr) {
		sbuf_printf(sb, "\t  <config>\n");
		pp->geom->dumpconf(sb, "\t    ", pp->geom, nullptr, pp);
		sbuf_printf(sb, "\t  </config>\n");
	}
	sbuf_printf(sb, "\t</provider>\n");
}

// pp and cp are filters, and null lets everything through. They work independently: with pp set
// and cp null, that one provider is printed along with all the geom's consumers.
static void g_conf_geom(struct sbuf *sb, struct g_geom *gp, struct g_provider *pp,
			struct g_consumer *cp)
{
	sbuf_printf(sb, "    <geom id=\"%p\">\n", gp);
	sbuf_printf(sb, "      <class ref=\"%p\"/>\n", gp->class_);
	sbuf_printf(sb, "      <name>%s</name>\n", gp->name);
	sbuf_printf(sb, "      <rank>%d</rank>\n", gp->rank);
	if (gp->flags & G_GEOM_WITHER) {
		sbuf_printf(sb, "      <wither/>\n");
	} else if (gp->dumpconf != nullptr) {
		sbuf_printf(sb, "      <config>\n");
		gp->dumpconf(sb, "\t", gp, nullptr, nullptr);
		sbuf_printf(sb, "      </config>\n");
	}
	struct g_consumer *cp2;
	LIST_FOREACH(cp2, &gp->consumer, consumer) {
		if (cp != nullptr && cp != cp2)
			continue;
		g_conf_consumer(sb, cp2);
	}
	struct g_provider *pp2;
	LIST_FOREACH(pp2, &gp->provider, provider) {
		if (pp != nullptr && pp != pp2)
			continue;
		g_conf_provider(sb, pp2);
	}
	sbuf_printf(sb, "    </geom>\n");
}

static void g_conf_class(struct sbuf *sb, struct g_class *mp, struct g_geom *gp,
			 struct g_provider *pp, struct g_consumer *cp)
{
	sbuf_printf(sb, "  <class id=\"%p\">\n", mp);
	sbuf_printf(sb, "    <name>%s</name>\n", mp->name);
	struct g_geom *gp2;
	// The class element is written even when gp matches none of these geoms, so asking for one
	// geom with mp null lists the other classes empty.
	LIST_FOREACH(gp2, &mp->geom, geom) {
		if (gp != nullptr && gp != gp2)
			continue;
		g_conf_geom(sb, gp2, pp, cp);
	}
	sbuf_printf(sb, "  </class>\n");
}

extern "C" void g_conf_specific(struct sbuf *sb, struct g_class *mp, struct g_geom *gp,
				struct g_provider *pp, struct g_consumer *cp)
{
	sbuf_printf(sb, "<mesh>\n");
	struct g_class *mp2;
	LIST_FOREACH(mp2, &g_classes, class_) {
		if (mp != nullptr && mp != mp2)
			continue;
		g_conf_class(sb, mp2, gp, pp, cp);
	}
	sbuf_printf(sb, "</mesh>\n");
	sbuf_finish(sb);
}

extern "C" void g_confxml(void *p, int)
{
	g_topology_assert();
	g_conf_specific((struct sbuf *)p, nullptr, nullptr, nullptr, nullptr);
}

static int sysctl_kern_geom_conf(SYSCTL_HANDLER_ARGS, g_event_t *func)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 0, SBUF_AUTOEXTEND);
	// A cancelled event gives EAGAIN, and then nothing is copied out. On success the extra byte
	// sent is the closing NUL.
	int error = g_waitfor_event(func, sb, M_WAITOK, nullptr);
	if (error == 0)
		error = SYSCTL_OUT(req, sbuf_data(sb), (size_t)sbuf_len(sb) + 1);
	sbuf_delete(sb);
	return error;
}

static int sysctl_kern_geom_confxml(SYSCTL_HANDLER_ARGS)
{
	return sysctl_kern_geom_conf(oidp, arg1, arg2, req, g_confxml);
}

static int sysctl_kern_geom_confdot(SYSCTL_HANDLER_ARGS)
{
	return sysctl_kern_geom_conf(oidp, arg1, arg2, req, g_confdot);
}

static int sysctl_kern_geom_conftxt(SYSCTL_HANDLER_ARGS)
{
	return sysctl_kern_geom_conf(oidp, arg1, arg2, req, g_conftxt);
}

SYSCTL_DECL(_kern_geom);
SYSCTL_PROC(_kern_geom, OID_AUTO, confxml, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_kern_geom_confxml, "", "Dump the GEOM config in XML");
SYSCTL_PROC(_kern_geom, OID_AUTO, confdot, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_kern_geom_confdot, "", "Dump the GEOM config in dot");
SYSCTL_PROC(_kern_geom, OID_AUTO, conftxt, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_kern_geom_conftxt, "", "Dump the GEOM config in txt");
